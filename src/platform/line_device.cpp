// Picks the back-end for a port name and applies the options every back-end shares.
#include "platform/line_device.h"

#include "platform/local_carrier.h"
#include "platform/port_name.h"
#include "platform/termios_device.h"

namespace orva {

std::unique_ptr<LineDevice> open_line_device(const std::string& name, std::string& error) {
    PortName port;
    if (!parse_port_name(name, port, error)) return nullptr;
    std::unique_ptr<LineDevice> device;
    switch (port.kind) {
        case PortKind::Rfc2217:
            // RFC 2217 back-end: device = open_rfc2217_device(port.target, port.options, error);
            error = name + ": rfc2217:// ports are not available in this build";
            return nullptr;
        case PortKind::Tcp:
            // Raw TCP back-end: device = open_tcp_device(port.target, port.options, error);
            error = name + ": tcp:// ports are not available in this build";
            return nullptr;
        case PortKind::DevicePath:
            device = open_termios_device(port.target, error);
            break;
    }
    if (!device) return nullptr;
    if (port.options.local) device = with_local_carrier(std::move(device));
    return device;
}

}  // namespace orva
