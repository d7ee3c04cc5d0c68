#pragma once
#include <cstdint>
namespace orva {
struct RunContext;
enum class Direction { sending, receiving };
// Appends one record for the file just completed to the open log and flushes it.
void append_log_record(RunContext& ctx, Direction direction, uint32_t throughput, float minutes);
}  // namespace orva
