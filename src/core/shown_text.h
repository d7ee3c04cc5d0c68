#pragma once
// Text from outside (a peer's file name, a name from a list file or the command line) as it may
// be shown on the console or written to the log.
#include <string>
#include <string_view>

namespace orva {
// Control bytes (0x00-0x1F, 0x7F and 0x80-0x9F) as \xHH, so that none of them reaches a
// terminal: a C1 byte such as 0x9B starts an escape sequence on many of them. Everything else,
// bytes 0xA0-0xFF included, is kept as it is.
std::string escape_controls(std::string_view text);
}  // namespace orva
