// One file's data phase on the sending side: the file's bytes, block by block, into the
// transmit ring, then the drain, the completion line and the log record.
#include "transfer/file_sender.h"

#include <cstdint>

#include "core/console.h"
#include "core/error_codes.h"
#include "core/run_context.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "platform/dos_files.h"
#include "transfer/transfer_log.h"
#include "wait/wait_until.h"

namespace orva {

namespace {

// Until a whole block fits again. The checks run only while the ring is short, so a fast line
// costs nothing; a line that moves nothing for a minute ends the run. The I/O thread says when
// a block's room is free, so the wait need not look at every tick, nor at every write.
void wait_for_ring_space(RunContext& ctx) {
    SerialPort& port = *ctx.port;
    const uint16_t block_size = ctx.settings.block_size;
    port_set_tx_wake_level(port, block_size);
    const WaitResult result = wait_until(
        ctx, [&] { return port.tx_free.load() >= block_size; },
        WaitWatches().on_carrier().on_break().stalls_without_output(port).passing_every(
            kWokenWaitTicks));
    port_set_tx_wake_level(port, 1);
    end_unless_done(ctx, result);
}

// Until every queued byte has been handed to the device. The carrier is not looked at here.
void wait_for_drain(RunContext& ctx) {
    SerialPort& port = *ctx.port;
    end_unless_done(
        ctx,
        wait_until(
            ctx, [&] { return (port.tx_state.load() & kTxRingEmpty) != 0; },
            WaitWatches().on_break().stalls_without_output(port).passing_every(kWokenWaitTicks)));
}

}  // namespace

void send_file_data(RunContext& ctx) {
    SerialPort& port = *ctx.port;
    BatchState& batch = ctx.batch;
    const uint16_t block_size = ctx.settings.block_size;
    uint32_t bytes_sent = 0;
    const int64_t start_time = ctx.clock->calendar_seconds();
    port_flush_tx(port);

    uint32_t block_total = batch.current_size / block_size;
    if (batch.current_size - block_total * block_size > 0) ++block_total;
    uint16_t block_counter = 0;
    say(ctx, "%5u blocks of %lu read from file %c", block_counter,
        static_cast<unsigned long>(block_total), 13);

    for (;;) {
        ssize_t n = dos_read(batch.file.fd(), ctx.data_buffer.data(), block_size);
        ++block_counter;  // wraps past 65535 on the screen only
        if (n < 0) exit_with_code(ctx, kCodeReadError);
        if (n == 0) break;
        if (port_write_block(port, ctx.data_buffer.data(), static_cast<uint16_t>(n)) < 0)
            exit_with_code(ctx, kCodeTransferError);
        bytes_sent += static_cast<uint32_t>(n);
        say(ctx, "%5u%c", block_counter, 13);
        wait_for_ring_space(ctx);
    }
    wait_for_drain(ctx);

    const int64_t end_time = ctx.clock->calendar_seconds();
    float elapsed = static_cast<float>(static_cast<uint32_t>(end_time - start_time));
    if (elapsed < 2.0f) elapsed = 1.0f;  // 0 or 1 s count as one second
    const uint32_t throughput = batch.current_size / static_cast<uint32_t>(elapsed);
    const float minutes = static_cast<float>(elapsed / 60.0);
    say(ctx, "%cCompleted bytes sent %lu time %6.3f cps %7lu \n", 13,
        static_cast<unsigned long>(bytes_sent), minutes, static_cast<unsigned long>(throughput));
    if (ctx.settings.logging()) append_log_record(ctx, Direction::sending, throughput, minutes);
}

}  // namespace orva
