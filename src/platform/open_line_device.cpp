// Picks the back-end for a port name and applies the options every back-end shares.
#include "platform/open_line_device.h"

#include "platform/local_carrier.h"
#include "platform/native_device.h"
#include "platform/port_name.h"
#include "platform/rfc2217_device.h"
#include "platform/standard_line.h"
#include "platform/tcp_device.h"
#include "platform/tcp_socket.h"

namespace orva {

std::unique_ptr<LineDevice> open_line_device(const std::string& name, std::string& error) {
    PortName port;
    if (!parse_port_name(name, port, error)) return nullptr;
    std::unique_ptr<LineDevice> device;
    std::string host, service;
    switch (port.kind) {
        case PortKind::Rfc2217:
            if (!split_host_port(port.target, host, service, error)) return nullptr;
            device = open_rfc2217_device(host, service, error, {}, !port.options.unpaced);
            break;
        case PortKind::Tcp:
            if (!split_host_port(port.target, host, service, error)) return nullptr;
            // Only a rate given with the name says how fast the far line is.
            device = open_tcp_device(host, service, port.options.rate.value_or(kDefaultTcpRate),
                                     error, port.options.rate && !port.options.unpaced);
            break;
        case PortKind::DevicePath:
            device = open_native_device(port.target, error);
            break;
        case PortKind::Standard:
            device = open_standard_line(port.options.rate, error);
            break;
    }
    if (!device) return nullptr;
    if (port.options.local) device = with_local_carrier(std::move(device));
    return device;
}

}  // namespace orva
