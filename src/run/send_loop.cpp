// The sending side's batch: every listed file announced, streamed and closed, then BATCH_END.
#include "run/send_loop.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "core/console.h"
#include "core/error_codes.h"
#include "core/run_context.h"
#include "core/run_ending.h"
#include "core/shown_text.h"
#include "exit/run_link.h"
#include "line/serial_port.h"
#include "platform/ascii_case.h"
#include "platform/cp437.h"
#include "platform/dos_files.h"
#include "protocol/header_exchange.h"
#include "protocol/wire.h"
#include "run/file_steps.h"
#include "run/names.h"
#include "transfer/file_sender.h"
#include "wait/wait_until.h"

namespace orva {

namespace {

constexpr const char* kNotRegular = "not a regular file";

// The header's size field is 32 bits; a larger file would be announced with a wrong size.
constexpr uint64_t kLargestSendable = UINT32_MAX;

[[noreturn]] void refuse_file(RunContext& ctx, const std::string& name, const std::string& why) {
    ctx.batch.local_path = name;
    end_run(kCodeFileNotFound, name + ": " + why);
}

void open_current_file(RunContext& ctx, const DosFiles& files) {
    BatchState& batch = ctx.batch;
    int fd = files.open_read(batch.local_path);
    if (fd < 0) refuse_file(ctx, batch.local_path, std::strerror(errno));
    batch.file.adopt(fd);
    // Checked before the port opened; this is for a name replaced since.
    struct stat info;
    if (::fstat(fd, &info) == 0 && !S_ISREG(info.st_mode))
        refuse_file(ctx, batch.local_path, kNotRegular);
    auto length = dos_file_length(fd);
    if (!length) end_run(kCodeReadError);
    if (*length > kLargestSendable) {
        say(ctx.report, "\nFile too large to send (4 GiB or more): %s\n",
            escape_controls(batch.local_path).c_str());
        end_run(kCodeReadError);
    }
    batch.current_size = static_cast<uint32_t>(*length);
}

// The header carries the name in the DOS code page; the file is opened under it as it is on disk.
void take_header_name(RunContext& ctx) {
    Cp437Refusal why;
    const std::optional<HeaderNameParts> travels = header_name_parts(ctx.batch.local_path, &why);
    // Refused before the port opened; this is for a list that bypassed the command line.
    if (!travels) refuse_file(ctx, ctx.batch.local_path, refusal_text(why));
    ctx.name_parts.name_part = travels->name;
    ctx.name_parts.ext_part = travels->ext;
    ctx.name_flags.name_length = static_cast<uint8_t>(travels->name.size());
    ctx.name_flags.ext_length = static_cast<uint8_t>(travels->ext.size());
}

void end_batch(RunContext& ctx) {
    SerialPort& port = *ctx.port;
    const Link link = link_of(ctx);
    port_put_byte(port, BATCH_END);
    say(ctx.report, "\nSending end     ");
    // Other bytes are no answer and are dropped. ESC, a break, a lost carrier or a minute
    // after BATCH_END left with no answer ends the wait; each of these wakes it.
    const WaitResult result = wait_until(
        link,
        [&] {
            while (auto got = port_get_byte(port))
                if (*got == BATCH_END) return true;
            return false;
        },
        WaitWatches().on_carrier().on_break().stalls_without_output(port).passing_every(
            kWokenWaitTicks));
    end_unless_done(result);
}

}  // namespace

void refuse_irregular_files(RunContext& ctx) {
    // A FIFO or a device has no size to announce, and opening a FIFO waits for a writer; stat
    // neither opens nor waits. A name that does not exist is left to the batch, which sends
    // the files before it.
    const DosFiles files(ctx.environment);
    for (int i = 0; i < ctx.files.entry_count; ++i) {
        const std::string& name = ctx.files.entry(i);
        const std::optional<std::string> path = files.resolve(name);
        struct stat info;
        if (!path || path->empty() || ::stat(path->c_str(), &info) != 0) continue;
        if (!S_ISREG(info.st_mode)) refuse_file(ctx, name, kNotRegular);
    }
}

RunOutcome send_loop(RunContext& ctx) {
    BatchState& batch = ctx.batch;
    const FileList& list = ctx.files;
    const DosFiles files(ctx.environment);
    say(ctx.report, "No files = %d\n", list.entry_count);
    while (batch.file_number <= list.entry_count) {
        batch.local_path = upper_ascii(list.entry(batch.file_number - 1));
        open_current_file(ctx, files);
        take_header_name(ctx);
        compute_estimate(ctx);
        say(ctx.report, "\rSending %s %d of %d \nSize %lu Est.time%6.3f SB=%s\n",
            escape_controls(batch.local_path).c_str(), batch.file_number, list.entry_count,
            static_cast<unsigned long>(batch.current_size), batch.estimate,
            batch.ring_size_text.c_str());
        // The header has room for 8.3 only: the receiver sees this name, not the one above.
        if (auto travels = changed_in_header(batch.local_path))
            say(ctx.report, "sent as %s\n", escape_controls(*travels).c_str());
        announce_current_file(ctx);
        send_current_file(ctx);
        batch.file.close();
        ++batch.file_number;
    }
    end_batch(ctx);
    return {kCodeNormalEnd, EndedBy::batch_sent};
}

}  // namespace orva
