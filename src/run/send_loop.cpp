// The sending side's batch: every listed file announced, streamed and closed, then BATCH_END.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/console.h"
#include "core/error_codes.h"
#include "core/run_context.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "platform/dos_files.h"
#include "protocol/header_exchange.h"
#include "protocol/wire.h"
#include "run/batch_driver.h"
#include "run/names.h"
#include "transfer/file_sender.h"
#include "wait/wait_until.h"

namespace orva {

namespace {

// The header's size field is 32 bits; a larger file would be announced with a wrong size.
constexpr uint64_t kLargestSendable = UINT32_MAX;

void open_current_file(RunContext& ctx, const DosFiles& files) {
    BatchState& batch = ctx.batch;
    int fd = files.open_read(batch.current_name);
    if (fd < 0) {
        ctx.end_cause = batch.current_name + ": " + std::strerror(errno);
        exit_with_code(ctx, kCodeFileNotFound);
    }
    batch.file.adopt(fd);
    auto length = dos_file_length(fd);
    if (!length) exit_with_code(ctx, kCodeReadError);
    if (*length > kLargestSendable) {
        say(ctx, "\nFile too large to send (4 GiB or more): %s\n", batch.current_name.c_str());
        exit_with_code(ctx, kCodeReadError);
    }
    batch.current_size = static_cast<uint32_t>(*length);
}

[[noreturn]] void end_batch(RunContext& ctx) {
    SerialPort& port = *ctx.port;
    port_put_byte(port, BATCH_END);
    say(ctx, "\nSending end     ");
    // Other bytes are no answer and are dropped. ESC, a break, a lost carrier or a minute
    // after BATCH_END left with no answer ends the wait; each of these wakes it.
    const WaitResult result = wait_until(
        ctx,
        [&] {
            while (auto got = port_get_byte(port))
                if (*got == BATCH_END) return true;
            return false;
        },
        WaitWatches().on_carrier().on_break().stalls_without_output(port).passing_every(
            kWokenWaitTicks));
    end_unless_done(ctx, result);
    exit_with_code(ctx, kCodeNormalEnd);
}

}  // namespace

void compute_estimate(RunContext& ctx) {
    uint32_t rate = ctx.port_setup.rate_div10;
    // Port setup refuses a rate of 0 (code 60); the guard only keeps the division defined.
    uint32_t seconds = rate == 0 ? 0 : ctx.batch.current_size / rate;
    float estimate = static_cast<float>(static_cast<double>(static_cast<float>(seconds)) / 60.0);
    if (estimate < 0.001f) estimate = 0.001f;
    ctx.batch.estimate = estimate;
}

void send_loop(RunContext& ctx) {
    BatchState& batch = ctx.batch;
    const FileList& list = ctx.files;
    const DosFiles files(ctx.environment);
    say(ctx, "No files = %d\n", list.entry_count);
    while (batch.file_number <= list.entry_count) {
        batch.current_name = list.entry(batch.file_number - 1);
        split_file_name(ctx);
        open_current_file(ctx, files);
        compute_estimate(ctx);
        say(ctx, "%cSending %s %d of %d \nSize %lu Est.time%6.3f SB=%s\n", 13,
            batch.current_name.c_str(), batch.file_number, list.entry_count,
            static_cast<unsigned long>(batch.current_size), batch.estimate,
            batch.ring_size_text.c_str());
        send_header(ctx);
        send_file_data(ctx);
        batch.file.close();
        ++batch.file_number;
    }
    end_batch(ctx);
}

}  // namespace orva
