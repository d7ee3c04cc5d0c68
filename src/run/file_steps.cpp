#include "run/file_steps.h"

#include <cstdint>

#include "core/run_context.h"
#include "exit/run_link.h"
#include "transfer/data_phase.h"
#include "transfer/file_receiver.h"
#include "transfer/file_sender.h"

namespace orva {

namespace {

DataPhase data_phase_of(RunContext& ctx, const Link& link) {
    return DataPhase{link, ctx.data_buffer, ctx.settings.block_size, ctx.port_setup.rate_div10,
                     ctx.settings.port_index + 1};
}

FileInHand file_in_hand(RunContext& ctx) {
    BatchState& batch = ctx.batch;
    return FileInHand{batch.file, batch.current_size, batch.local_path, batch.shown_name(),
                      batch.estimate};
}

TransferHeader header_for_current_file(const RunContext& ctx) {
    TransferHeader header;
    header.name_length = ctx.name_flags.name_length;
    header.ext_length = ctx.name_flags.ext_length;
    header.name = ctx.name_parts.name_part;
    header.ext = ctx.name_parts.ext_part;
    header.file_size = ctx.batch.current_size;
    header.file_count = static_cast<uint8_t>(ctx.files.entry_count);
    return header;
}

// The header fills in what the target leaves open.
void fill_in_from_header(RunContext& ctx, const TransferHeader& header, bool take_name,
                         bool take_ext) {
    NameFlags& flags = ctx.name_flags;
    NameParts& parts = ctx.name_parts;
    if (take_name) {
        flags.name_length = header.name_length;
        parts.name_part = header.name;
        flags.has_name = true;
    }
    if (take_ext) {
        flags.ext_length = header.ext_length;
        parts.ext_part = header.ext;
        flags.has_extension = true;
    }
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

void announce_current_file(RunContext& ctx) {
    send_header(link_of(ctx), header_for_current_file(ctx), ctx.batch.file_number <= 1);
}

void send_current_file(RunContext& ctx) {
    const Link link = link_of(ctx);
    ctx.batch.output_ends_whole_file = false;
    send_file_data(data_phase_of(ctx, link), file_in_hand(ctx));
    ctx.batch.output_ends_whole_file = true;
}

HeaderResult receive_next_header(RunContext& ctx) {
    const bool take_name = !ctx.name_flags.has_name;
    const bool take_ext = !ctx.name_flags.has_extension;
    const ReceivedHeader got = receive_header(link_of(ctx), take_name || take_ext);
    if (got.result == HeaderResult::batch_ended) return got.result;
    fill_in_from_header(ctx, got.header, take_name, take_ext);
    ctx.batch.current_size = got.header.file_size;
    // Read as the byte's signed value, as it has always been shown.
    ctx.batch.files_announced = static_cast<int8_t>(got.header.file_count);
    ctx.start_time = got.accepted_at;
    return got.result;
}

void receive_current_file(RunContext& ctx) {
    const Link link = link_of(ctx);
    ReceivedFileStore store{*ctx.disk, ctx.batch.partial_path, ctx.port_setup.receive_mode,
                            ctx.start_time};
    receive_file_data(data_phase_of(ctx, link), file_in_hand(ctx), store);
}

}  // namespace orva
