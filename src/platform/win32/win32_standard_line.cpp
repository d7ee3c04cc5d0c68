// Windows has no terminal program that hands its COM port to a command on standard input and
// output, so the line is never there.
#include "platform/standard_line.h"

namespace orva {

std::unique_ptr<LineDevice> open_standard_line(std::optional<uint32_t>, std::string& error) {
    error =
        "- (the line on standard input and output) is not available on Windows; name a "
        "COM port";
    return nullptr;
}

}  // namespace orva
