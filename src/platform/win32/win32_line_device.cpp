// Picks the back-end for a port name on Windows and applies the options every back-end shares.
#include "platform/line_device.h"
#include "platform/local_carrier.h"
#include "platform/port_name.h"
#include "platform/win32/com_device.h"
#include "platform/win32/com_port_path.h"

namespace orva {

std::unique_ptr<LineDevice> open_line_device(const std::string& name, std::string& error) {
    PortName port;
    if (!parse_port_name(name, port, error)) return nullptr;
    if (port.kind != PortKind::DevicePath) {
        // The network back-ends still wait with poll() and an eventfd.
        error = "cannot open " + name + ": network ports are not in the Windows build yet";
        return nullptr;
    }
    auto device = win32::open_com_device(win32::com_device_path(port.target), error);
    if (!device) return nullptr;
    if (port.options.local) device = with_local_carrier(std::move(device));
    return device;
}

}  // namespace orva
