#pragma once
#include <cstdint>

#include "transfer/data_phase.h"

namespace orva {
enum class Direction { sending, receiving };
// Appends one record for the file just completed to the log, when the run is logging.
void append_log_record(const DataPhase& phase, const FileInHand& file, Direction direction,
                       uint32_t throughput, float minutes);
}  // namespace orva
