// Picks the back-end for a port name. Apart from the device interface so that the interface sits
// below the back-ends and only this sits above them.
#pragma once
#include <memory>
#include <string>

#include "platform/line_device.h"

namespace orva {

// Opens a port name: a device path, "rfc2217://host:port", "tcp://host:port?rate=N" or "-"
// (standard input and output), each
// optionally followed by "?opt&opt" (option "local": carrier always present). On failure returns
// nullptr and a clear reason in `error` that names the device.
std::unique_ptr<LineDevice> open_line_device(const std::string& name, std::string& error);

}  // namespace orva
