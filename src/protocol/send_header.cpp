// The sending side of one file's header exchange: SYNC until answered, the header, the verdict.
#include <cstdint>
#include <optional>

#include "core/error_codes.h"
#include "core/link.h"
#include "core/reporter.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "platform/tick_clock.h"
#include "protocol/header_exchange.h"
#include "protocol/wire.h"
#include "wait/wait_byte.h"
#include "wait/wait_until.h"

namespace orva {

namespace {

constexpr int kSyncTries = 38;
constexpr int kVerdictTries = 14;
constexpr int kMaxFailedAttempts = 4;

// True once nothing has come from the receiver for a minute since `since`. A receiver waits
// for SYNC only 37 tries of 1.5 s: once the two sides have met, one that has been silent for a
// minute is gone, and the rest of the 38 tries would only add to the time the run stands still.
bool receiver_silent_since(const Link& link, uint32_t since) {
    const uint32_t now = link.clock.now();
    uint32_t from = since;
    if (auto heard = port_input_moved_tick(*link.port); heard && now - *heard < now - since)
        from = *heard;
    return now - from >= kStallTicks;
}

// Returns once the receiver echoed SYNC. `met`: when the sides last exchanged anything (the
// start of this header, after a file or a failed attempt); none before the first contact,
// which has all its tries to let the other side be started.
void synchronise(const Link& link, std::optional<uint32_t> met) {
    SerialPort& port = *link.port;
    for (int tries = 0; tries < kSyncTries; ++tries) {
        if (line_shows_break(port)) end_run(kCodeBreakReceived);
        if (met && receiver_silent_since(link, *met)) break;
        port_put_byte(port, SYNC);
        int16_t got = wait_byte(link, 30);
        if (got == kWaitEsc) end_run(kCodeEsc);
        if (got == kWaitTimeout) {
            say(link.report, "@");
        } else if (got == SYNC) {
            port_flush_tx(port);  // SYNCs still queued would reach the receiver as header bytes
            return;
        }
    }
    end_run(kCodeNoSync);
}

// Until the transmitter has taken the whole header. Bounded: a line held by CTS for a minute
// without a byte moving ends the run rather than hanging it.
void wait_header_sent(const Link& link) {
    SerialPort& port = *link.port;
    end_unless_done(wait_until(
        link, [&] { return has(port.tx_state, TransmitState::ring_empty); },
        WaitWatches().stalls_without_output(port)));
}

// True on GO; false when the attempt failed (HEADER_BAD, or no verdict at all).
bool await_verdict(const Link& link) {
    SerialPort& port = *link.port;
    for (int tries = 0; tries < kVerdictTries; ++tries) {
        if (line_shows_break(port)) end_run(kCodeBreakReceived);
        int16_t got = wait_byte(link, 40);
        if (got == kWaitEsc) end_run(kCodeEsc);
        if (got == kWaitTimeout) say(link.report, "*");
        if (got == GO) return true;
        if (got == HEADER_BAD) return false;
    }
    return false;
}

}  // namespace

void send_header(const Link& link, const TransferHeader& announced, bool first_file) {
    SerialPort& port = *link.port;
    const HeaderBytes header = encode_header(announced);
    const uint32_t start = link.clock.now();
    int failed = 0;
    for (;;) {
        port_flush_rx(port);
        port_flush_tx(port);
        const bool first_contact = first_file && failed == 0;
        synchronise(link, first_contact ? std::nullopt : std::optional<uint32_t>(start));
        port_write_block(port, header.data(), static_cast<uint16_t>(header.size()));
        wait_header_sent(link);
        say(link.report, "\r");
        if (await_verdict(link)) return;
        if (++failed > kMaxFailedAttempts) end_run(kCodeHeaderCrc);
    }
}

}  // namespace orva
