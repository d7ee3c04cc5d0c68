#pragma once
// Names that Windows will not store as ordinary files: the devices CON, PRN, AUX, NUL, COM1-9 and
// LPT1-9 (with or without an extension, in any case), and names ending in a dot or a blank, which
// the file system silently trims to another name.
#include <string_view>

namespace orva::win32 {

bool is_reserved_device_name(std::string_view name);
// Reserved, or trimmed by the file system: a peer must not be able to name such a file.
bool is_unsafe_file_name(std::string_view name);

}  // namespace orva::win32
