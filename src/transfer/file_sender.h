#pragma once
namespace orva {
struct RunContext;
// Streams the open file through the transmit ring and waits for the drain.
void send_file_data(RunContext& ctx);
}  // namespace orva
