// The sending side of one file's header exchange: SYNC until answered, the header, the verdict.
#include <cstdint>
#include <optional>

#include "core/console.h"
#include "core/error_codes.h"
#include "core/run_context.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "protocol/header_exchange.h"
#include "protocol/wire.h"
#include "wait/wait_byte.h"
#include "wait/wait_until.h"

namespace orva {

namespace {

constexpr int kSyncTries = 38;
constexpr int kVerdictTries = 14;
constexpr int kMaxFailedAttempts = 4;

HeaderBytes build_header(const RunContext& ctx) {
    TransferHeader header;
    header.name_length = ctx.name_flags.name_length;
    header.ext_length = ctx.name_flags.ext_length;
    header.name = ctx.name_parts.name_part;
    header.ext = ctx.name_parts.ext_part;
    header.file_size = ctx.batch.current_size;
    header.file_count = static_cast<uint8_t>(ctx.files.entry_count);
    return encode_header(header);
}

// True once nothing has come from the receiver for a minute since `since`. A receiver waits
// for SYNC only 37 tries of 1.5 s: once the two sides have met, one that has been silent for a
// minute is gone, and the rest of the 38 tries would only add to the time the run stands still.
bool receiver_silent_since(RunContext& ctx, uint32_t since) {
    const uint32_t now = ctx.clock->now();
    uint32_t from = since;
    if (auto heard = port_input_moved_tick(*ctx.port); heard && now - *heard < now - since)
        from = *heard;
    return now - from >= kStallTicks;
}

// Returns once the receiver echoed SYNC. `met`: when the sides last exchanged anything (the
// start of this header, after a file or a failed attempt); none before the first contact,
// which has all its tries to let the other side be started.
void synchronise(RunContext& ctx, std::optional<uint32_t> met) {
    SerialPort& port = *ctx.port;
    for (int tries = 0; tries < kSyncTries; ++tries) {
        if (line_shows_break(port)) exit_with_code(ctx, kCodeBreakReceived);
        if (met && receiver_silent_since(ctx, *met)) break;
        port_put_byte(port, SYNC);
        int16_t got = wait_byte(ctx, 30);
        if (got == kWaitEsc) exit_with_code(ctx, kCodeEsc);
        if (got == kWaitTimeout) {
            say(ctx, "@");
        } else if (got == SYNC) {
            port_flush_tx(port);  // SYNCs still queued would reach the receiver as header bytes
            return;
        }
    }
    exit_with_code(ctx, kCodeNoSync);
}

// Until the transmitter has taken the whole header. Bounded: a line held by CTS for a minute
// without a byte moving ends the run rather than hanging it.
void wait_header_sent(RunContext& ctx) {
    SerialPort& port = *ctx.port;
    end_unless_done(ctx, wait_until(
                             ctx, [&] { return (port.tx_state.load() & kTxRingEmpty) != 0; },
                             WaitWatches().stalls_without_output(port)));
}

// True on GO; false when the attempt failed (HEADER_BAD, or no verdict at all).
bool await_verdict(RunContext& ctx) {
    SerialPort& port = *ctx.port;
    for (int tries = 0; tries < kVerdictTries; ++tries) {
        if (line_shows_break(port)) exit_with_code(ctx, kCodeBreakReceived);
        int16_t got = wait_byte(ctx, 40);
        if (got == kWaitEsc) exit_with_code(ctx, kCodeEsc);
        if (got == kWaitTimeout) say(ctx, "*");
        if (got == GO) return true;
        if (got == HEADER_BAD) return false;
    }
    return false;
}

}  // namespace

void send_header(RunContext& ctx) {
    SerialPort& port = *ctx.port;
    const HeaderBytes header = build_header(ctx);
    const uint32_t start = ctx.clock->now();
    int failed = 0;
    for (;;) {
        port_flush_rx(port);
        port_flush_tx(port);
        const bool first_contact = ctx.batch.file_number <= 1 && failed == 0;
        synchronise(ctx, first_contact ? std::nullopt : std::optional<uint32_t>(start));
        port_write_block(port, header.data(), static_cast<uint16_t>(header.size()));
        wait_header_sent(ctx);
        say(ctx, "%c", 13);
        if (await_verdict(ctx)) return;
        if (++failed > kMaxFailedAttempts) exit_with_code(ctx, kCodeHeaderCrc);
    }
}

}  // namespace orva
