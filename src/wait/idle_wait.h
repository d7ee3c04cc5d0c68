#pragma once
namespace orva {
struct RunContext;
// One pass of a polling loop: blocks until a byte arrives, a key is pressed, the line or modem
// status changes, ring space frees up, or the next tick comes. Costs no CPU while idle.
void idle_wait(RunContext& ctx);
}  // namespace orva
