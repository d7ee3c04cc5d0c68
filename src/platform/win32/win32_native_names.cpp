// Windows refuses its device names and trims trailing dots and blanks.
#include "platform/native_names.h"
#include "platform/win32/reserved_names.h"

namespace orva {

bool refused_by_file_system(std::string_view name) {
    return win32::is_unsafe_file_name(name);
}

}  // namespace orva
