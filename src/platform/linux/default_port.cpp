// The serial ports Linux numbers from ttyS0.
#include <string>

#include "platform/port_name.h"

namespace orva {

std::string default_port_device(int port_index) {
    return "/dev/ttyS" + std::to_string(port_index);
}

}  // namespace orva
