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
#include "run/batch_driver.h"
#include "run/names.h"
#include "transfer/file_receiver.h"

namespace orva {

namespace {

// Target n of the receiver's own names, empty past them. The headers rewrite entry_count with
// the sender's file count, so the bound is the number of names this run was given; a sender
// announcing more files than that, or than the table holds, reads an empty target.
std::string target_for(const FileList& files, int names_given, int file_number) {
    const int index = file_number - 1;
    if (index < 0 || index >= names_given || index >= kMaxFiles) return {};
    return files.entries[static_cast<size_t>(index)];
}

void create_received_file(RunContext& ctx, const DosFiles& files) {
    BatchState& batch = ctx.batch;
    if (files.exists(batch.local_path)) {
        ctx.end_cause = received_file_cause(batch.local_path, std::strerror(EEXIST));
        exit_with_code(ctx, kCodeExists);
    }
    // What a killed run left in this directory goes first.
    files.remove_stale_temporaries(batch.local_path);
    // The data goes under a temporary name; the file gets its own once it is whole, never
    // replacing a name that appeared meanwhile.
    std::string path;
    const int fd = files.create_temporary(batch.local_path, path);
    if (fd < 0) {
        ctx.end_cause = received_file_cause(batch.local_path, std::strerror(errno));
        exit_with_code(ctx, kCodeCannotCreate);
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
    if (ctx.batch.free_bytes < ctx.batch.current_size) exit_with_code(ctx, kCodeNoRoom);
}

}  // namespace

RunOutcome receive_loop(RunContext& ctx) {
    BatchState& batch = ctx.batch;
    const DosFiles files(ctx.environment);
    const int names_given = ctx.files.entry_count;
    // Read before a header rewrites the count: a directory (or nothing) for the whole batch, or
    // the first of the names the files are stored under.
    const std::string first_target = ctx.files.entry(0);
    batch.naming_mode = split_file_name(first_target).flags.has_name ? NamingMode::list_names
                                                                     : NamingMode::sender_names;

    for (;;) {
        batch.target = upper_ascii(batch.naming_mode == NamingMode::sender_names
                                       ? first_target
                                       : target_for(ctx.files, names_given, batch.file_number));
        batch.wire_name.clear();
        batch.local_path.clear();
        const SplitName split = split_path(batch.target);
        ctx.name_parts = split.parts;
        ctx.name_flags = split.flags;
        const bool name_from_header = !split.flags.has_name;
        const bool ext_from_header = !split.flags.has_extension;
        if (receive_header(ctx) == HeaderResult::batch_ended)
            return {kCodeNormalEnd, EndedBy::batch_received};
        // The disk gets the characters; the console and the log keep the bytes that came.
        batch.wire_name = merge_file_name(ctx.name_parts);
        batch.local_path = merge_received_name(ctx.name_parts, name_from_header, ext_from_header);
        create_received_file(ctx, files);
        check_room(ctx);
        compute_estimate(ctx);
        say(ctx, "%cReading %s %d of %d \nSize %lu Est.time%6.3f RS:%s SD:%c\n", 13,
            escape_controls(batch.shown_name()).c_str(), batch.file_number, ctx.files.entry_count,
            static_cast<unsigned long>(batch.current_size), static_cast<double>(batch.estimate),
            batch.ring_size_text.c_str(), ctx.settings.slow ? '1' : '0');
        receive_file_data(ctx);
        ++batch.file_number;
    }
}

}  // namespace orva
