// The receiving side's data phase: exactly current_size bytes off the line into the open file.
#include "transfer/file_receiver.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/console.h"
#include "core/error_codes.h"
#include "core/run_context.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "platform/dos_files.h"
#include "platform/keyboard.h"
#include "protocol/crc32.h"
#include "transfer/line_time.h"
#include "transfer/progress_line.h"
#include "transfer/transfer_log.h"
#include "wait/stall_guard.h"
#include "wait/wait_until.h"

namespace orva {

namespace {

constexpr LineConditions kLineCheckBits = LineConditions::ring_full | LineConditions::overrun |
                                          LineConditions::parity | LineConditions::framing;
constexpr int kCountWidth = 5;  // the block count's columns, where the cursor stays after it

// Waits until a whole chunk is in the ring, so that taking it never waits for the line.
// Only a whole chunk (or line and modem news) ends the idle waits here: on a slow line every
// few bytes would otherwise wake the program, several hundred times a second. Every way out
// goes back to waking for each byte first, since the ending's waits are for single bytes.
void await_chunk(RunContext& ctx, uint16_t chunk) {
    SerialPort& port = *ctx.port;
    port_set_rx_wake_level(port, chunk);
    // Only bytes that came before a break count: a break's own character is not file data.
    WaitResult result = wait_until(
        ctx, [&] { return rx_waiting_before_break(port) >= chunk; },
        WaitWatches().on_carrier().on_break().stalls_without_input(port).passing_every(
            kWokenWaitTicks));  // the chunk, a key, line and modem news
    port_set_rx_wake_level(port, 1);
    // The break may have come in with the chunk's last bytes after the wait looked at the ring:
    // a chunk whose every byte came before the break is still taken.
    if (result == WaitResult::peer_break && rx_waiting_before_break(port) >= chunk)
        result = WaitResult::done;
    end_unless_done(ctx, result);
}

void take_chunk(RunContext& ctx, uint16_t chunk) {
    if (port_read_block(*ctx.port, ctx.data_buffer.data(), chunk) != chunk)
        say(ctx, "\nError reading buffer");
}

// The write of one chunk, the count it stored, or -1 (errno says why).
ssize_t store_chunk(RunContext& ctx, uint16_t chunk) {
    errno = 0;
    return ctx.disk->write(ctx.batch.file.fd(), ctx.data_buffer.data(), chunk);
}

// A write that fails or falls short would leave us waiting for bytes that never come, or taking
// the next file's SYNC as data: the run ends, and the ending deletes the partial file.
void check_stored(RunContext& ctx, ssize_t stored, uint16_t chunk) {
    if (stored == static_cast<ssize_t>(chunk)) return;
    const int error = errno;
    say(ctx, "\nError writing file");
    bool no_room = error == ENOSPC;
#ifdef EDQUOT  // quotas: not on every system
    no_room = no_room || error == EDQUOT;
#endif
    exit_with_code(ctx, no_room ? kCodeNoRoom : kCodeTransferError);
}

void check_line(RunContext& ctx) {
    SerialPort& port = *ctx.port;
    const LineConditions e = port.line_status.load() & kLineCheckBits;
    if (!any(e)) return;
    switch (e) {
        case LineConditions::ring_full:
            say(ctx, "\nReceive buffer overflow. Try S switch");
            break;
        case LineConditions::overrun:
            say(ctx, "\nData overrun error. Try S switch");
            break;
        case LineConditions::parity:
            say(ctx, "\nParity Error");
            break;
        case LineConditions::framing:
            say(ctx, "\nFramming error");
            break;
        default:
            break;  // several conditions at once: no message of their own
    }
    clear_line_errors(port);
    exit_with_code(ctx, kCodeTransferError);
}

// The file on stable storage under its own name, before it is reported received. A name taken
// meanwhile is not replaced; a directory that is gone fails here too.
void keep_received_file(RunContext& ctx) {
    BatchState& batch = ctx.batch;
    if (ctx.disk->sync(batch.file.fd()) != 0) {
        ctx.end_cause = received_file_cause(batch.current_name, std::strerror(errno));
        exit_with_code(ctx, kCodeFlushError);
    }
    const int error = ctx.disk->give_name(batch.partial_path, batch.current_name);
    if (error != 0) {
        ctx.end_cause = received_file_cause(batch.current_name, std::strerror(error));
        exit_with_code(ctx, error == EEXIST ? kCodeExists : kCodeCannotCreate);
    }
    batch.partial_path.clear();
}

void check_keys(RunContext& ctx) {
    if (esc_pressed(ctx)) exit_with_code(ctx, kCodeEsc);
}

uint32_t block_total(uint32_t size, uint16_t block_size) {
    const uint32_t quotient = size / block_size;
    return quotient + (size - quotient * block_size > 0 ? 1 : 0);
}

uint16_t next_chunk(const RunContext& ctx, uint32_t total_written) {
    const uint32_t remaining = ctx.batch.current_size - total_written;
    const uint32_t block = ctx.settings.block_size;
    return static_cast<uint16_t>(remaining < block ? remaining : block);
}

// Receive modes 1 and 2: the CRC of every chunk is shown.
uint32_t plain_loop(RunContext& ctx) {
    uint32_t total_written = 0;
    uint16_t blocks = 0;
    const auto total =
        static_cast<unsigned long>(block_total(ctx.batch.current_size, ctx.settings.block_size));
    say(ctx, "%5u                blocks of %lu read from file   ", blocks, total);
    const int fixed_end = std::snprintf(
        nullptr, 0, "%5u                blocks of %lu read from file   ", blocks, total);
    // The first chunk's CRC goes where the additions start: they are drawn again after it.
    ProgressLine progress(ctx, ctx.batch.current_size, ctx.start_time, fixed_end);
    progress.show(0, fixed_end, true);
    for (;;) {
        const uint16_t chunk = next_chunk(ctx, total_written);
        if (chunk == 0) break;
        await_chunk(ctx, chunk);
        take_chunk(ctx, chunk);
        // One write for the CRC and the count after it.
        say_with_next(ctx, " CRC=%08lX",
                      static_cast<unsigned long>(crc32_block(ctx.data_buffer.data(), chunk)));
        const ssize_t stored = store_chunk(ctx, chunk);
        check_stored(ctx, stored, chunk);
        total_written += static_cast<uint32_t>(stored);
        ++blocks;
        say(ctx, "%c%5u", 13, blocks);
        progress.show(total_written, kCountWidth, blocks == 1);
        check_line(ctx);
        check_keys(ctx);
    }
    return total_written;
}

// Receive mode 0: RTS is low while a chunk is taken and written, so the modem holds the data
// back while the disk is busy.
uint32_t slow_loop(RunContext& ctx) {
    SerialPort& port = *ctx.port;
    uint32_t total_written = 0;
    uint16_t blocks = 0;
    const auto total =
        static_cast<unsigned long>(block_total(ctx.batch.current_size, ctx.settings.block_size));
    say(ctx, "%5u blocks of %lu read from file %c", blocks, total, 13);
    ProgressLine progress(
        ctx, ctx.batch.current_size, ctx.start_time,
        std::snprintf(nullptr, 0, "%5u blocks of %lu read from file ", blocks, total));
    progress.show(0, 0, true);
    for (;;) {
        const uint16_t chunk = next_chunk(ctx, total_written);
        if (chunk == 0) break;
        await_chunk(ctx, chunk);
        port_set_rts(port, 0);
        take_chunk(ctx, chunk);
        const ssize_t stored = store_chunk(ctx, chunk);
        const int error = errno;
        port_set_rts(port, 1);
        errno = error;
        check_stored(ctx, stored, chunk);
        total_written += static_cast<uint32_t>(stored);
        ++blocks;
        say(ctx, "%5u%c", blocks, 13);
        progress.show(total_written, 0);
        check_line(ctx);
        check_keys(ctx);
    }
    return total_written;
}

}  // namespace

std::string received_file_cause(const std::string& path, const std::string& reason) {
    return path + ": " + reason;
}

void receive_file_data(RunContext& ctx) {
    BatchState& batch = ctx.batch;
    const uint32_t total_written =
        ctx.port_setup.receive_mode == ReceiveMode::slow ? slow_loop(ctx) : plain_loop(ctx);

    const double end_time = ctx.clock->precise_seconds();
    if (total_written != batch.current_size) exit_with_code(ctx, kCodeSizeMismatch);
    keep_received_file(ctx);
    const LineTime took =
        line_time(total_written, end_time - ctx.start_time, ctx.port_setup.rate_div10);
    say(ctx, "%c%sCompleted bytes read %lu time %6.3f cps %lu     \n", 13, line_erase(ctx),
        static_cast<unsigned long>(total_written), static_cast<double>(took.minutes),
        static_cast<unsigned long>(took.cps));
    if (ctx.settings.logging())
        append_log_record(ctx, Direction::receiving, took.cps, took.minutes);

    // A file received whole stays on disk even when its close reports an error: once closed it
    // is no longer the ending's partial file.
    if (batch.file.close() == -1) say(ctx, "Error closing file\n");
}

}  // namespace orva
