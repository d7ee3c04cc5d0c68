#pragma once
namespace orva {
struct RunContext;
[[noreturn]] void receive_loop(RunContext& ctx);
}  // namespace orva
