#pragma once
// The system's own serial device behind a device path (the one back-end of open_line_device
// that differs by system): linux/native_device.cpp opens a termios device,
// win32/win32_native_device.cpp a COM port.
#include <memory>
#include <string>

#include "platform/line_device.h"

namespace orva {

// nullptr with a reason in `error` that names the device.
std::unique_ptr<LineDevice> open_native_device(const std::string& path, std::string& error);

}  // namespace orva
