#pragma once
namespace orva {
struct RunContext;
// Takes exactly current_size bytes off the line into the open file, then closes it.
void receive_file_data(RunContext& ctx);
}  // namespace orva
