#pragma once
#include <cstdint>
namespace orva {
struct RunContext;
// The aborting side: break, then the code as the reason byte when asked.
void send_break_and_reason(RunContext& ctx, int8_t code);
// The side that received a break: asks for the reason and returns it as the new code.
int8_t receive_break_reason(RunContext& ctx);
}  // namespace orva
