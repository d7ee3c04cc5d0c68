// POSIX file systems store any name that is free of separators and NULs.
#include "platform/native_names.h"

namespace orva {

bool refused_by_file_system(std::string_view) {
    return false;
}

}  // namespace orva
