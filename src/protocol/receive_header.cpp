// The receiving side of the header exchange: SYNC, the 30 header bytes, the CRC check, GO.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/error_codes.h"
#include "core/link.h"
#include "core/reporter.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "platform/tick_clock.h"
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
bool await_sync(const Link& link) {
    SerialPort& port = *link.port;
    for (int tries = 0; tries < kSyncTries; ++tries) {
        if (line_shows_break(port)) end_run(kCodeBreakReceived);
        const int16_t got = wait_byte(link, kSyncTryTenths);
        if (got == kWaitEsc) end_run(kCodeEsc);
        if (got == SYNC) {
            port_flush_rx(port);
            port_put_byte(port, SYNC);
            return true;
        }
        if (got == BATCH_END) {
            port_put_byte(port, BATCH_END);
            delay_ticks(link.clock, kBatchEndPauseTicks);
            return false;
        }
    }
    end_run(kCodeNoSync);
}

// A sender that falls silent after our SYNC would otherwise keep us here for ever.
void await_header_bytes(const Link& link) {
    SerialPort& port = *link.port;
    end_unless_done(wait_until(
        link, [&] { return rx_waiting(port) >= kHeaderSize; },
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

// The header's fields. A name that is wanted but could reach outside the target, or is no plain
// name at all, ends the run before anything is created.
TransferHeader take_header(const HeaderBytes& bytes, bool name_wanted) {
    TransferHeader header;
    if (name_wanted) {
        std::optional<TransferHeader> decoded = decode_header(bytes);
        // Nothing was created, so no path; and a refused name may hold control bytes.
        if (!decoded)
            end_run(kCodeCannotCreate, "the name in the sender's header is not a plain file name");
        header = std::move(*decoded);
    }
    header.file_size = header_file_size(bytes);
    header.file_count = bytes[kHeaderCountOffset];
    return header;
}

}  // namespace

ReceivedHeader receive_header(const Link& link, bool name_wanted) {
    SerialPort& port = *link.port;
    ReceivedHeader received;
    int bad_headers = 0;
    for (;;) {
        say(link.report, "Waiting for header  ");
        if (!await_sync(link)) return received;
        await_header_bytes(link);

        HeaderBytes bytes{};
        port_read_block(port, bytes.data(), static_cast<uint16_t>(kHeaderSize));
        if (header_crc_ok(bytes)) {
            received.header = take_header(bytes, name_wanted);
            break;
        }
        ++bad_headers;
        port_put_byte(port, HEADER_BAD);
        const std::string computed = crc_text(crc32_block(bytes.data(), kHeaderCrcOffset));
        say(link.report, "\r CRC bad read %s calc %s ", shown_text(bytes).c_str(),
            computed.c_str());
        if (bad_headers > kBadHeadersAnswered) end_run(kCodeTransferError);
    }
    say(link.report, "\rGo%38s", "");
    port_flush_rx(port);
    port_put_byte(port, GO);
    received.result = HeaderResult::file_announced;
    received.accepted_at = link.clock.precise_seconds();
    return received;
}

}  // namespace orva
