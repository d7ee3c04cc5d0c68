#pragma once
// Port names as ORVA_COMn gives them: a device path, "rfc2217://host:port", "tcp://host:port" or
// "-" (standard input and output), each optionally followed by "?opt&opt".
#include <cstdint>
#include <optional>
#include <string>

namespace orva {

// Standard: the line is standard input (read) and standard output (write), as a terminal
// program hands it to the file-transfer commands it runs.
enum class PortKind { DevicePath, Rfc2217, Tcp, Standard };

struct PortOptions {
    bool local = false;  // "local": carrier always present (no modem lines wired)
    // "rate=N": bit/s a raw byte stream is paced at (tcp://, and "-" on a pipe or a socket)
    std::optional<uint32_t> rate;
    // "unpaced" (network ports): the far line outruns the rate it reports (a virtual cable, an
    // emulator), so bytes go to the socket as fast as it takes them.
    bool unpaced = false;
};

struct PortName {
    PortKind kind = PortKind::DevicePath;
    std::string target;  // the path, or host:port; "-" for standard input and output
    PortOptions options;
};

// Splits a port name. False, with a clear reason naming the port, for an empty name, an
// unknown option, or an option that does not apply to this kind of port.
bool parse_port_name(const std::string& name, PortName& out, std::string& error);

// What port n (0 for COM1) is when ORVA_COMn does not say: /dev/ttySn on Linux, \\.\COMn on
// Windows.
std::string default_port_device(int port_index);

}  // namespace orva
