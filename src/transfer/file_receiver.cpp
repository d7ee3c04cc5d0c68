// The receiving side's data phase: exactly current_size bytes off the line into the open file.
#include "transfer/file_receiver.h"

#include <cerrno>
#include <cstdint>

#include "core/console.h"
#include "core/error_codes.h"
#include "core/run_context.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "platform/dos_files.h"
#include "platform/keyboard.h"
#include "protocol/crc32.h"
#include "transfer/transfer_log.h"
#include "wait/stall_guard.h"
#include "wait/wait_until.h"

namespace orva {

namespace {

constexpr uint8_t kLineCheckBits = 0x0F;

// Waits until a whole chunk is in the ring, so that taking it never waits for the line.
// Only a whole chunk (or line and modem news) ends the idle waits here: on a slow line every
// few bytes would otherwise wake the program, several hundred times a second. Every way out
// goes back to waking for each byte first, since the ending's waits are for single bytes.
void await_chunk(RunContext& ctx, uint16_t chunk) {
    SerialPort& port = *ctx.port;
    port_set_rx_wake_level(port, chunk);
    const WaitResult result = wait_until(
        ctx, [&] { return rx_waiting(port) >= chunk; },
        WaitWatches().on_carrier().on_break().stalls_without_input(port).passing_every(
            kWokenWaitTicks));  // the chunk, a key, line and modem news
    port_set_rx_wake_level(port, 1);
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
    const uint8_t e = port.line_status.load() & kLineCheckBits;
    if (e == 0) return;
    switch (e) {
        case kLineRingFull:
            say(ctx, "\nReceive buffer overflow. Try S switch");
            break;
        case kLineOverrun:
            say(ctx, "\nData overrun error. Try S switch");
            break;
        case kLineParity:
            say(ctx, "\nParity Error");
            break;
        case kLineFraming:
            say(ctx, "\nFramming error");
            break;
        default:
            break;  // several conditions at once: no message of their own
    }
    clear_line_errors(port);
    exit_with_code(ctx, kCodeTransferError);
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
    say(ctx, "%5u                blocks of %lu read from file   ", blocks,
        static_cast<unsigned long>(block_total(ctx.batch.current_size, ctx.settings.block_size)));
    for (;;) {
        const uint16_t chunk = next_chunk(ctx, total_written);
        if (chunk == 0) break;
        await_chunk(ctx, chunk);
        take_chunk(ctx, chunk);
        say(ctx, " CRC=%08lX",
            static_cast<unsigned long>(crc32_block(ctx.data_buffer.data(), chunk)));
        const ssize_t stored = store_chunk(ctx, chunk);
        check_stored(ctx, stored, chunk);
        total_written += static_cast<uint32_t>(stored);
        ++blocks;
        say(ctx, "%c%5u", 13, blocks);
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
    say(ctx, "%5u blocks of %lu read from file %c", blocks,
        static_cast<unsigned long>(block_total(ctx.batch.current_size, ctx.settings.block_size)),
        13);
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
        check_line(ctx);
        check_keys(ctx);
    }
    return total_written;
}

}  // namespace

void receive_file_data(RunContext& ctx) {
    BatchState& batch = ctx.batch;
    const uint32_t total_written =
        ctx.port_setup.receive_mode == ReceiveMode::slow ? slow_loop(ctx) : plain_loop(ctx);

    const int64_t end_time = ctx.clock->calendar_seconds();
    if (total_written != batch.current_size) exit_with_code(ctx, kCodeSizeMismatch);
    float elapsed = static_cast<float>(static_cast<int32_t>(end_time - ctx.start_time));
    if (elapsed < 1.0f) elapsed = 1.0f;
    const uint32_t throughput = total_written / static_cast<uint32_t>(elapsed);
    const float minutes = elapsed / 60.0f;
    say(ctx, "%cCompleted bytes read %lu time %6.3f cps %lu     \n", 13,
        static_cast<unsigned long>(total_written), static_cast<double>(minutes),
        static_cast<unsigned long>(throughput));
    if (ctx.settings.logging()) append_log_record(ctx, Direction::receiving, throughput, minutes);

    // A file received whole stays on disk even when its close reports an error: once closed it
    // is no longer the ending's partial file.
    if (batch.file.close() == -1) say(ctx, "Error closing file\n");
}

}  // namespace orva
