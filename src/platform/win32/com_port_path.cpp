/*
 * Chooses the path to open from the name's text alone.
 */
#include "platform/win32/com_port_path.h"

namespace orva::win32 {

std::string com_device_path(const std::string& name) {
    // The size test keeps "com" without a number from counting as bare.
    bool bare = name.size() > 3 && (name[0] | 0x20) == 'c' && (name[1] | 0x20) == 'o' &&
                (name[2] | 0x20) == 'm' &&
                name.find_first_not_of("0123456789", 3) == std::string::npos;
    return bare ? "\\\\.\\" + name : name;
}

}  // namespace orva::win32
