#include "transfer/transfer_log.h"

#include "core/reporter.h"
#include "core/shown_text.h"
#include "core/version.h"

namespace orva {

void append_log_record(const DataPhase& phase, const FileInHand& file, Direction direction,
                       uint32_t throughput, float minutes) {
    Reporter& report = phase.link.report;
    if (!report.logging()) return;
    // The two directions differ only in the fixed digit group after the name.
    const char* format =
        direction == Direction::sending
            ? "\nO%7lu%5u0 bps %4lu cps   0 errors     0 %4u %s 000002 com%d Est=%6.2f "
              "Act=%6.2f Ver=%s Read"
            : "\nO%7lu%5u0 bps %4lu cps   0 errors     0 %4u %s 00001 com%d Est=%6.2f "
              "Act=%6.2f Ver=%s Read";
    // Written and flushed at once: a record must survive a later crash of the run.
    report.write_log(formatted(
        format, static_cast<unsigned long>(file.size), static_cast<unsigned>(phase.rate_div10),
        static_cast<unsigned long>(throughput), static_cast<unsigned>(phase.block_size),
        escape_controls(file.shown_name).c_str(), phase.port_number,
        static_cast<double>(file.estimate), static_cast<double>(minutes), kVersionText));
}

}  // namespace orva
