#pragma once
#include <cstdint>

namespace orva {
struct Link;
// One pass of a polling loop: blocks until a byte arrives, a key is pressed, the line or modem
// status changes, ring space frees up, or the next tick comes (or the `ticks`-th, for a wait
// that has nothing to do at every tick). Costs no CPU while idle.
void idle_wait(const Link& link, uint32_t ticks = 1);
}  // namespace orva
