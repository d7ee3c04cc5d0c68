#pragma once
// One file's steps as the batch takes them, each handing the layer below what it needs of the
// run's records and storing what comes back: the header exchange and the data phase.
#include "protocol/header_exchange.h"

namespace orva {
struct RunContext;
// Sets the estimate from the size and the line's rate (minutes, at least 0.001).
void compute_estimate(RunContext& ctx);
// Sending side: announces the file in hand (its name parts, size and the batch's count).
void announce_current_file(RunContext& ctx);
// Sending side: streams the file in hand; once it is out whole, what is still queued for the
// line ends a file reported sent.
void send_current_file(RunContext& ctx);
// Receiving side: takes the next header. A file announced fills in the name parts the target
// leaves open, the size, the sender's count and when the header was accepted.
[[nodiscard]] HeaderResult receive_next_header(RunContext& ctx);
// Receiving side: takes the announced file into the open file and gives it its name.
void receive_current_file(RunContext& ctx);
}  // namespace orva
