#pragma once
// Puts standard output and standard error into the state the console texts assume: bytes as
// written, with no line-end translation. Says whether a stream is a terminal, and how wide.
#include <cstdio>

namespace orva {

void prepare_standard_streams();

// Whether `stream` is a terminal that takes the usual controls (cursor moves, erase to the end
// of the line). A pipe or a file is not; nor is a terminal that says it is "dumb".
bool is_control_terminal(std::FILE* stream);

// The width of the terminal `stream` is, in columns; 0 when it cannot tell.
int terminal_columns(std::FILE* stream);

}  // namespace orva
