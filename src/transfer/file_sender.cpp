// One file's data phase on the sending side: the file's bytes, block by block, into the
// transmit ring, then the drain, the completion line and the log record.
#include "transfer/file_sender.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/error_codes.h"
#include "core/reporter.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "platform/dos_files.h"
#include "transfer/line_time.h"
#include "transfer/progress_line.h"
#include "transfer/transfer_log.h"
#include "wait/wait_until.h"

namespace orva {

namespace {

// Until a whole block fits again. The checks run only while the ring is short, so a fast line
// costs nothing; a line that moves nothing for a minute ends the run. The I/O thread says when
// a block's room is free, so the wait need not look at every tick, nor at every write.
void wait_for_ring_space(const Link& link, uint16_t block_size) {
    SerialPort& port = *link.port;
    port_set_tx_wake_level(port, block_size);
    const WaitResult result = wait_until(
        link, [&] { return port.tx_free.load() >= block_size; },
        WaitWatches().on_carrier().on_break().stalls_without_output(port).passing_every(
            kWokenWaitTicks));
    port_set_tx_wake_level(port, 1);
    end_unless_done(result);
}

// Until every queued byte is out of the ring and, as far as the device can tell, on the line.
// The carrier is not looked at here. A device queue that drains slowly is progress too.
void wait_for_drain(const Link& link) {
    SerialPort& port = *link.port;
    WaitWatches watches =
        WaitWatches().on_break().stalls_without_output(port).passing_every(kWokenWaitTicks);
    // The device's own queue going down is progress too. The engine dates only the ring's bytes,
    // so while the device holds some, a change counts from when the wait sees it.
    watches.progress = [&] {
        return port.tx_free.load() + (uint64_t{port.tx_device_queued.load()} << 16);
    };
    watches.moved_at = [&]() -> std::optional<uint32_t> {
        if (port.tx_device_queued.load() != 0) return std::nullopt;
        return port_output_moved_tick(port);
    };
    end_unless_done(wait_until(
        link, [&] { return has(port.tx_state, TransmitState::ring_empty); }, watches));
}

[[noreturn]] void end_with_read_error(const FileInHand& file, const std::string& why) {
    end_run(kCodeReadError, file.path + ": " + why);
}

// The bytes of the file that have left the ring and the device's queue: what the line has
// carried, not what was handed to it.
uint32_t bytes_on_line(const SerialPort& port, uint32_t bytes_sent) {
    const uint64_t queued =
        uint64_t{port.tx_size} - port.tx_free.load() + port.tx_device_queued.load();
    return queued >= bytes_sent ? 0 : bytes_sent - static_cast<uint32_t>(queued);
}

std::string file_ended_text(uint32_t sent, uint32_t size) {
    return "file ended after " + std::to_string(sent) + " of " + std::to_string(size) + " bytes";
}

}  // namespace

void send_file_data(const DataPhase& phase, const FileInHand& file) {
    const Link& link = phase.link;
    SerialPort& port = *link.port;
    const uint16_t block_size = phase.block_size;
    uint32_t bytes_sent = 0;
    const double start_time = link.clock.precise_seconds();
    port_flush_tx(port);

    uint16_t block_counter = 0;
    const std::string head =
        formatted("%5u blocks of %lu read from file ", block_counter,
                  static_cast<unsigned long>(blocks_in(file.size, block_size)));
    say(link.report, "%s\r", head.c_str());
    ProgressLine progress(link.report, link.clock, phase.rate_div10, file.size, start_time,
                          static_cast<int>(head.size()));
    progress.show(0, 0, true);

    // Exactly the size in the header: a file that grew since stops there, one that shrank
    // ends the run now rather than leave the receiver waiting for bytes that never come.
    while (bytes_sent < file.size) {
        const uint32_t left = file.size - bytes_sent;
        const size_t wanted = left < block_size ? left : block_size;
        ssize_t n = dos_read(file.file.fd(), phase.buffer.data(), wanted);
        ++block_counter;  // wraps past 65535 on the screen only
        if (n < 0) end_with_read_error(file, std::strerror(errno));
        if (n == 0) end_with_read_error(file, file_ended_text(bytes_sent, file.size));
        if (port_write_block(port, phase.buffer.data(), static_cast<uint16_t>(n)) < 0)
            end_run(kCodeTransferError);
        bytes_sent += static_cast<uint32_t>(n);
        say(link.report, "%5u\r", block_counter);
        progress.show(bytes_on_line(port, bytes_sent), 0);
        wait_for_ring_space(link, block_size);
    }
    wait_for_drain(link);

    const LineTime took =
        line_time(bytes_sent, link.clock.precise_seconds() - start_time, phase.rate_div10);
    say(link.report, "\r%sCompleted bytes sent %lu time %6.3f cps %7lu \n", line_erase(link.report),
        static_cast<unsigned long>(bytes_sent), static_cast<double>(took.minutes),
        static_cast<unsigned long>(took.cps));
    append_log_record(phase, file, Direction::sending, took.cps, took.minutes);
}

}  // namespace orva
