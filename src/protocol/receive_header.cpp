// The receiving side of the header exchange: SYNC, the 30 header bytes, the CRC check, GO.
#include <cstdint>
#include <optional>
#include <string>

#include "core/console.h"
#include "core/error_codes.h"
#include "core/run_context.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "protocol/crc32.h"
#include "protocol/header_exchange.h"
#include "protocol/wire.h"
#include "wait/wait_byte.h"
#include "wait/wait_until.h"

namespace orva {

namespace {

constexpr int kSyncTries = 37;
constexpr int16_t kSyncTryTenths = 15;
constexpr uint32_t kBatchEndPauseTicks = 36;
constexpr int kBadHeadersAnswered = 10;

// Waits for SYNC and answers it (true); or for BATCH_END, which is answered too (false).
bool await_sync(RunContext& ctx) {
    SerialPort& port = *ctx.port;
    for (int tries = 0; tries < kSyncTries; ++tries) {
        if (line_shows_break(port)) exit_with_code(ctx, kCodeBreakReceived);
        const int16_t got = wait_byte(ctx, kSyncTryTenths);
        if (got == kWaitEsc) exit_with_code(ctx, kCodeEsc);
        if (got == SYNC) {
            port_flush_rx(port);
            port_put_byte(port, SYNC);
            return true;
        }
        if (got == BATCH_END) {
            port_put_byte(port, BATCH_END);
            delay_ticks(*ctx.clock, kBatchEndPauseTicks);
            return false;
        }
    }
    exit_with_code(ctx, kCodeNoSync);
}

// A sender that falls silent after our SYNC would otherwise keep us here for ever.
void await_header_bytes(RunContext& ctx) {
    SerialPort& port = *ctx.port;
    end_unless_done(ctx, wait_until(
                             ctx, [&] { return rx_waiting(port) >= kHeaderSize; },
                             WaitWatches().on_break().stalls_without_input(port)));
}

// The received CRC text as it may be shown: a peer's bytes never reach the terminal as control
// characters.
std::string shown_text(const HeaderBytes& bytes) {
    std::string text;
    for (size_t i = kHeaderCrcOffset; i < kHeaderSize; ++i) {
        const uint8_t c = bytes[i];
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return text;
}

// Fills in what the target leaves open. A name that would be used but could reach outside the
// target, or is no plain name at all, ends the run before anything is created.
void take_header(RunContext& ctx, const HeaderBytes& bytes) {
    NameFlags& flags = ctx.name_flags;
    NameParts& parts = ctx.name_parts;
    const bool take_name = !flags.has_name;
    const bool take_ext = !flags.has_extension;
    if (take_name || take_ext) {
        const std::optional<TransferHeader> header = decode_header(bytes);
        if (!header) {
            // Nothing was created, so no path; and a refused name may hold control bytes.
            ctx.end_cause = "the name in the sender's header is not a plain file name";
            exit_with_code(ctx, kCodeCannotCreate);
        }
        if (take_name) {
            flags.name_length = header->name_length;
            parts.name_part = header->name;
            flags.has_name = true;
        }
        if (take_ext) {
            flags.ext_length = header->ext_length;
            parts.ext_part = header->ext;
            flags.has_extension = true;
        }
    }
    ctx.batch.current_size = header_file_size(bytes);
    ctx.files.entry_count = static_cast<int8_t>(bytes[kHeaderCountOffset]);
}

}  // namespace

HeaderResult receive_header(RunContext& ctx) {
    SerialPort& port = *ctx.port;
    int bad_headers = 0;
    for (;;) {
        say(ctx, "Waiting for header  ");
        if (!await_sync(ctx)) return HeaderResult::batch_ended;
        await_header_bytes(ctx);

        HeaderBytes bytes{};
        port_read_block(port, bytes.data(), static_cast<uint16_t>(kHeaderSize));
        if (header_crc_ok(bytes)) {
            take_header(ctx, bytes);
            break;
        }
        ++bad_headers;
        port_put_byte(port, HEADER_BAD);
        const std::string computed = crc_text(crc32_block(bytes.data(), kHeaderCrcOffset));
        say(ctx, "%c CRC bad read %s calc %s ", 13, shown_text(bytes).c_str(), computed.c_str());
        if (bad_headers > kBadHeadersAnswered) exit_with_code(ctx, kCodeTransferError);
    }
    say(ctx, "%cGo%38s", 13, "");
    port_flush_rx(port);
    port_put_byte(port, GO);
    ctx.start_time = ctx.clock->precise_seconds();
    return HeaderResult::file_announced;
}

}  // namespace orva
