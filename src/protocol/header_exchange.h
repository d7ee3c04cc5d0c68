#pragma once
namespace orva {
struct RunContext;
// Sending side: announces the current file and returns once the receiver answered GO.
void send_header(RunContext& ctx);
// Receiving side: takes the next header, fills in the missing name parts, sends GO. Ends the run
// itself on BATCH_END.
void receive_header(RunContext& ctx);
}  // namespace orva
