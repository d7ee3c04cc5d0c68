// The receiving side's batch loop: name, header, create, room check, data; until BATCH_END.
#include "run/receive_loop.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/console.h"
#include "core/error_codes.h"
#include "core/run_context.h"
#include "core/run_ending.h"
#include "core/shown_text.h"
#include "platform/ascii_case.h"
#include "platform/dos_files.h"
#include "protocol/header_exchange.h"
#include "run/file_steps.h"
#include "run/names.h"
#include "transfer/file_receiver.h"

namespace orva {

namespace {

void create_received_file(RunContext& ctx, const DosFiles& files) {
    BatchState& batch = ctx.batch;
    if (files.exists(batch.local_path)) {
        end_run(kCodeExists, received_file_cause(batch.local_path, std::strerror(EEXIST)));
    }
    // What a killed run left in this directory goes first.
    files.remove_stale_temporaries(batch.local_path);
    // The data goes under a temporary name; the file gets its own once it is whole, never
    // replacing a name that appeared meanwhile.
    std::string path;
    const int fd = files.create_temporary(batch.local_path, path);
    if (fd < 0) {
        end_run(kCodeCannotCreate, received_file_cause(batch.local_path, std::strerror(errno)));
    }
    batch.file.adopt(fd);
    batch.partial_path = path;
}

void check_room(RunContext& ctx) {
    const std::optional<uint64_t> free = ctx.disk->free_space(ctx.batch.local_path);
    // A file system that cannot say how much room it has is not refused here; a write that
    // fails still ends the run.
    if (!free) return;
    ctx.batch.free_bytes = *free;
    if (ctx.batch.free_bytes < ctx.batch.current_size) end_run(kCodeNoRoom);
}

}  // namespace

RunOutcome receive_loop(RunContext& ctx) {
    BatchState& batch = ctx.batch;
    const DosFiles files(ctx.environment);
    // A directory (or nothing) for the whole batch, or the first of the names the files are
    // stored under.
    const std::string first_target = ctx.files.entry(0);
    batch.naming_mode = split_file_name(first_target).flags.has_name ? NamingMode::list_names
                                                                     : NamingMode::sender_names;

    for (;;) {
        batch.target = upper_ascii(batch.naming_mode == NamingMode::sender_names
                                       ? first_target
                                       : ctx.files.entry(batch.file_number - 1));
        batch.wire_name.clear();
        batch.local_path.clear();
        const SplitName split = split_path(batch.target);
        ctx.name_parts = split.parts;
        ctx.name_flags = split.flags;
        const bool name_from_header = !split.flags.has_name;
        const bool ext_from_header = !split.flags.has_extension;
        if (receive_next_header(ctx) == HeaderResult::batch_ended)
            return {kCodeNormalEnd, EndedBy::batch_received};
        // The disk gets the characters; the console and the log keep the bytes that came.
        batch.wire_name = merge_file_name(ctx.name_parts);
        batch.local_path = merge_received_name(ctx.name_parts, name_from_header, ext_from_header);
        create_received_file(ctx, files);
        check_room(ctx);
        compute_estimate(ctx);
        say(ctx.report, "\rReading %s %d of %d \nSize %lu Est.time%6.3f RS:%s SD:%c\n",
            escape_controls(batch.shown_name()).c_str(), batch.file_number, batch.files_announced,
            static_cast<unsigned long>(batch.current_size), static_cast<double>(batch.estimate),
            batch.ring_size_text.c_str(), ctx.settings.slow ? '1' : '0');
        receive_current_file(ctx);
        ++batch.file_number;
    }
}

}  // namespace orva
