// The receiving side's data phase: exactly current_size bytes off the line into the open file.
#include "transfer/file_receiver.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/error_codes.h"
#include "core/reporter.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "platform/disk.h"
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
void await_chunk(const Link& link, uint16_t chunk) {
    SerialPort& port = *link.port;
    port_set_rx_wake_level(port, chunk);
    // Only bytes that came before a break count: a break's own character is not file data.
    WaitResult result = wait_until(
        link, [&] { return rx_waiting_before_break(port) >= chunk; },
        WaitWatches().on_carrier().on_break().stalls_without_input(port).passing_every(
            kWokenWaitTicks));  // the chunk, a key, line and modem news
    port_set_rx_wake_level(port, 1);
    // The break may have come in with the chunk's last bytes after the wait looked at the ring:
    // a chunk whose every byte came before the break is still taken.
    if (result == WaitResult::peer_break && rx_waiting_before_break(port) >= chunk)
        result = WaitResult::done;
    end_unless_done(result);
}

void take_chunk(const DataPhase& phase, uint16_t chunk) {
    if (port_read_block(*phase.link.port, phase.buffer.data(), chunk) != chunk)
        say(phase.link.report, "\nError reading buffer");
}

// A write that fails or falls short would leave us waiting for bytes that never come, or taking
// the next file's SYNC as data: the run ends, and the ending deletes the partial file.
void check_stored(Reporter& report, ssize_t stored, uint16_t chunk, int error) {
    if (stored == static_cast<ssize_t>(chunk)) return;
    say(report, "\nError writing file");
    bool no_room = error == ENOSPC;
#ifdef EDQUOT  // quotas: not on every system
    no_room = no_room || error == EDQUOT;
#endif
    end_run(no_room ? kCodeNoRoom : kCodeTransferError);
}

void check_line(const Link& link) {
    SerialPort& port = *link.port;
    const LineConditions e = port.line_status.load() & kLineCheckBits;
    if (!any(e)) return;
    switch (e) {
        case LineConditions::ring_full:
            say(link.report, "\nReceive buffer overflow. Try S switch");
            break;
        case LineConditions::overrun:
            say(link.report, "\nData overrun error. Try S switch");
            break;
        case LineConditions::parity:
            say(link.report, "\nParity Error");
            break;
        case LineConditions::framing:
            say(link.report, "\nFramming error");
            break;
        default:
            break;  // several conditions at once: no message of their own
    }
    clear_line_errors(port);
    end_run(kCodeTransferError);
}

// The file on stable storage under its own name, before it is reported received. A name taken
// meanwhile is not replaced; a directory that is gone fails here too.
void keep_received_file(const FileInHand& file, ReceivedFileStore& store) {
    if (store.disk.sync(file.file.fd()) != 0)
        end_run(kCodeFlushError, received_file_cause(file.path, std::strerror(errno)));
    const int error = store.disk.give_name(store.partial_path, file.path);
    if (error != 0)
        end_run(error == EEXIST ? kCodeExists : kCodeCannotCreate,
                received_file_cause(file.path, std::strerror(error)));
    store.partial_path.clear();
}

// Takes the data chunk by chunk into the file. The plain loop (FIFO and plain modes) shows each
// chunk's CRC; the slow loop holds RTS low while a chunk is taken and written, so the modem
// holds the data back while the disk is busy. Their running lines are laid out differently.
uint32_t take_file_data(const DataPhase& phase, const FileInHand& file,
                        const ReceivedFileStore& store) {
    const Link& link = phase.link;
    SerialPort& port = *link.port;
    const bool slow = store.mode == ReceiveMode::slow;
    uint32_t total_written = 0;
    uint16_t blocks = 0;
    const auto total = static_cast<unsigned long>(blocks_in(file.size, phase.block_size));
    const std::string head =
        slow ? formatted("%5u blocks of %lu read from file ", blocks, total)
             : formatted("%5u                blocks of %lu read from file   ", blocks, total);
    const int fixed_end = static_cast<int>(head.size());
    // The slow loop writes its counts over the line's start.
    say(link.report, "%s%s", head.c_str(), slow ? "\r" : "");
    // The plain loop's first CRC goes where the additions start: they are drawn again after it.
    ProgressLine progress(link.report, link.clock, phase.rate_div10, file.size, store.start_time,
                          fixed_end);
    progress.show(0, slow ? 0 : fixed_end, true);
    for (;;) {
        const uint32_t remaining = file.size - total_written;
        const auto chunk = static_cast<uint16_t>(
            remaining < phase.block_size ? remaining : uint32_t{phase.block_size});
        if (chunk == 0) break;
        await_chunk(link, chunk);
        if (slow) port_set_rts(port, 0);
        take_chunk(phase, chunk);
        // One write for the CRC and the count after it.
        if (!slow)
            say_with_next(link.report, " CRC=%08lX",
                          static_cast<unsigned long>(crc32_block(phase.buffer.data(), chunk)));
        errno = 0;
        const ssize_t stored = store.disk.write(file.file.fd(), phase.buffer.data(), chunk);
        const int error = errno;
        if (slow) port_set_rts(port, 1);
        check_stored(link.report, stored, chunk, error);
        total_written += static_cast<uint32_t>(stored);
        ++blocks;
        if (slow) {
            say(link.report, "%5u\r", blocks);
            progress.show(total_written, 0);
        } else {
            say(link.report, "\r%5u", blocks);
            progress.show(total_written, kCountWidth, blocks == 1);
        }
        check_line(link);
        if (esc_pressed(link)) end_run(kCodeEsc);
    }
    return total_written;
}

}  // namespace

std::string received_file_cause(const std::string& path, const std::string& reason) {
    return path + ": " + reason;
}

void receive_file_data(const DataPhase& phase, const FileInHand& file, ReceivedFileStore& store) {
    Reporter& report = phase.link.report;
    const uint32_t total_written = take_file_data(phase, file, store);

    const double end_time = phase.link.clock.precise_seconds();
    if (total_written != file.size) end_run(kCodeSizeMismatch);
    keep_received_file(file, store);
    const LineTime took = line_time(total_written, end_time - store.start_time, phase.rate_div10);
    say(report, "\r%sCompleted bytes read %lu time %6.3f cps %lu     \n", line_erase(report),
        static_cast<unsigned long>(total_written), static_cast<double>(took.minutes),
        static_cast<unsigned long>(took.cps));
    append_log_record(phase, file, Direction::receiving, took.cps, took.minutes);

    // A file received whole stays on disk even when its close reports an error: once closed it
    // is no longer the ending's partial file.
    if (file.file.close() == -1) say(report, "Error closing file\n");
}

}  // namespace orva
