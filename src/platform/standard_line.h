#pragma once
// The line on standard input (read) and standard output (write), as a terminal program hands its
// line to the file-transfer commands it runs. The program that started us holds the line and its
// lock, so it is neither locked nor taken for exclusive use, and what we change is given back.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/line_device.h"

namespace orva {

// A terminal on standard input is the line as a device, at the rate and format it already has.
// A pipe or a socket is a raw byte stream like tcp://, shown and timed at `rate` (115200 when
// not given) and paced to it when given. nullptr with a reason when it cannot be had, or where
// the system does not offer it.
std::unique_ptr<LineDevice> open_standard_line(std::optional<uint32_t> rate, std::string& error);

}  // namespace orva
