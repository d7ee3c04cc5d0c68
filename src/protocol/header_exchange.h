#pragma once
namespace orva {
struct RunContext;
// Sending side: announces the current file and returns once the receiver answered GO.
void send_header(RunContext& ctx);
enum class HeaderResult {
    file_announced,  // a header was taken and answered with GO
    batch_ended,     // BATCH_END came in place of SYNC; it has been echoed
};
// Receiving side: takes the next header, fills in the missing name parts, sends GO; or meets the
// end of the batch.
[[nodiscard]] HeaderResult receive_header(RunContext& ctx);
}  // namespace orva
