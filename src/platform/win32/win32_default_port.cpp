// Port n is the system's COMn.
#include <string>

#include "platform/port_name.h"

namespace orva {

std::string default_port_device(int port_index) {
    return "\\\\.\\COM" + std::to_string(port_index + 1);
}

}  // namespace orva
