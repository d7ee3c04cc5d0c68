// A device path on Windows is a COM port (a bare COMn is given the \\.\ prefix).
#include "platform/native_device.h"
#include "platform/win32/com_device.h"
#include "platform/win32/com_port_path.h"

namespace orva {

std::unique_ptr<LineDevice> open_native_device(const std::string& path, std::string& error) {
    return win32::open_com_device(win32::com_device_path(path), error);
}

}  // namespace orva
