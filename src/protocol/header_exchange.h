#pragma once
#include "protocol/wire.h"

namespace orva {
struct Link;
// Sending side: announces a file and returns once the receiver answered GO. `first_file`: no
// contact yet, so the receiver has every SYNC try to be started.
void send_header(const Link& link, const TransferHeader& announced, bool first_file);

enum class HeaderResult {
    file_announced,  // a header was taken and answered with GO
    batch_ended,     // BATCH_END came in place of SYNC; it has been echoed
};
struct ReceivedHeader {
    HeaderResult result = HeaderResult::batch_ended;
    // With file_announced, what the header says. Its name and extension only when they were
    // asked for: a name that will not be used is not refused.
    TransferHeader header;
    double accepted_at = 0;  // when GO went out (TickClock::precise_seconds)
};
// Receiving side: takes the next header and sends GO; or meets the end of the batch.
// `name_wanted`: the name or the extension will be used, so one that could reach outside the
// target, or is no plain name at all, ends the run before anything is created.
[[nodiscard]] ReceivedHeader receive_header(const Link& link, bool name_wanted);
}  // namespace orva
