#pragma once
#include <string>
namespace orva {
struct RunContext;
// Takes exactly current_size bytes off the line into the open file, then closes it.
void receive_file_data(RunContext& ctx);
// The cause line for a received file that could not be kept: its path, as the console and the
// log show it, and the system's reason. Part of the path is the sender's name.
std::string received_file_cause(const std::string& path, const std::string& reason);
}  // namespace orva
