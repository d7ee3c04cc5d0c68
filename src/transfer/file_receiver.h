#pragma once
#include <string>

#include "transfer/data_phase.h"

namespace orva {
// Takes exactly the announced size off the line into the open file, gives the file its own name
// once it is whole, then closes it.
void receive_file_data(const DataPhase& phase, const FileInHand& file, ReceivedFileStore& store);
// The cause line for a received file that could not be kept: its path, as the console and the
// log show it, and the system's reason. Part of the path is the sender's name.
std::string received_file_cause(const std::string& path, const std::string& reason);
}  // namespace orva
