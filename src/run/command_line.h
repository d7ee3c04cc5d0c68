#pragma once
#include <cstdint>
#include <string>

#include "core/run_context.h"
namespace orva {
// The action an argument names: only its first letter counts, in any case.
Action action_for(const std::string& argument);
// The disk block size for a block letter: 1..9, A..E give n x 1024, anything else 15000.
uint16_t block_size_for(char block_letter);
// Argument count, options, action, OLOG, the FileList and opening the log, in that order.
void read_command_line(RunContext& ctx);
}  // namespace orva
