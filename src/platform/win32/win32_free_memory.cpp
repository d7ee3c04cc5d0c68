// Windows: the physical memory available, cut to what an unsigned long holds (32 bits there).
#include <windows.h>

#include <limits>

#include "platform/free_memory.h"

namespace orva {

unsigned long free_memory_bytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return 0;
    constexpr auto kMost = std::numeric_limits<unsigned long>::max();
    return status.ullAvailPhys > kMost ? kMost : static_cast<unsigned long>(status.ullAvailPhys);
}

}  // namespace orva
