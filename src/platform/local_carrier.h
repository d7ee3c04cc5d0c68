#pragma once
// The "local" port option: a device whose carrier (DCD) always reads as present, for three-wire
// cables and servers that report no modem lines.
#include <memory>

#include "platform/line_device.h"

namespace orva {
std::unique_ptr<LineDevice> with_local_carrier(std::unique_ptr<LineDevice> device);
}  // namespace orva
