#pragma once
// Names that this system's file system will not store as an ordinary file, beyond what every
// system refuses. A peer's header naming one is refused like any other hostile name.
#include <string_view>

namespace orva {

bool refused_by_file_system(std::string_view name);

}  // namespace orva
