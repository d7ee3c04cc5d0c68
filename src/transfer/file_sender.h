#pragma once
#include "transfer/data_phase.h"
namespace orva {
// Streams the open file through the transmit ring and waits for the drain; then the completion
// line and the log record.
void send_file_data(const DataPhase& phase, const FileInHand& file);
}  // namespace orva
