/*
 * Opens the native line device by passing path and error to the termios implementation.
 */
#include "platform/native_device.h"

#include "platform/linux/termios_device.h"

namespace orva {

std::unique_ptr<LineDevice> open_native_device(const std::string& path, std::string& error) {
    return open_termios_device(path, error);
}

}  // namespace orva
