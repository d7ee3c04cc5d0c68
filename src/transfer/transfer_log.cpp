#include "transfer/transfer_log.h"

#include <cstdio>

#include "core/run_context.h"
#include "core/shown_text.h"

namespace orva {

void append_log_record(RunContext& ctx, Direction direction, uint32_t throughput, float minutes) {
    std::FILE* log = ctx.settings.log.stream();
    if (log == nullptr) return;
    // The two directions differ only in the fixed digit group after the name.
    const char* format =
        direction == Direction::sending
            ? "\nO%7lu%5u0 bps %4lu cps   0 errors     0 %4u %s 000002 com%d Est=%6.2f "
              "Act=%6.2f Ver=%s Read"
            : "\nO%7lu%5u0 bps %4lu cps   0 errors     0 %4u %s 00001 com%d Est=%6.2f "
              "Act=%6.2f Ver=%s Read";
    std::fprintf(
        log, format, static_cast<unsigned long>(ctx.batch.current_size),
        static_cast<unsigned>(ctx.port_setup.rate_div10), static_cast<unsigned long>(throughput),
        static_cast<unsigned>(ctx.settings.block_size),
        escape_controls(ctx.batch.shown_name()).c_str(), ctx.settings.port_index + 1,
        static_cast<double>(ctx.batch.estimate), static_cast<double>(minutes), kVersionText);
    // A record must survive a later crash of the run.
    std::fflush(log);
}

}  // namespace orva
