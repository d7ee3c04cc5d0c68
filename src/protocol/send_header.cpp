// The sending side of one file's header exchange: SYNC until answered, the header, the verdict.
#include <cstdint>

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

bool break_received(const SerialPort& port) {
    return port.line_status.load() & kLineBreak;
}

// Returns once the receiver echoed SYNC.
void synchronise(RunContext& ctx) {
    SerialPort& port = *ctx.port;
    for (int tries = 0; tries < kSyncTries; ++tries) {
        if (break_received(port)) exit_with_code(ctx, kCodeBreakReceived);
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
        if (break_received(port)) exit_with_code(ctx, kCodeBreakReceived);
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
    int failed = 0;
    for (;;) {
        port_flush_rx(port);
        port_flush_tx(port);
        synchronise(ctx);
        port_write_block(port, header.data(), static_cast<uint16_t>(header.size()));
        wait_header_sent(ctx);
        say(ctx, "%c", 13);
        if (await_verdict(ctx)) return;
        if (++failed > kMaxFailedAttempts) exit_with_code(ctx, kCodeHeaderCrc);
    }
}

}  // namespace orva
