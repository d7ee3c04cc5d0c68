// Linux: MemAvailable from /proc/meminfo, else the free pages.
#include "platform/free_memory.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace orva {

// Reads the kernel's estimate line by line and turns KiB into bytes, so 2048 kB gives 2097152. The
// page count serves when the file cannot be opened or has no such line; without positive sysconf
// figures the result is 0.
unsigned long free_memory_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        unsigned long kib;
        if (std::sscanf(line.c_str(), "MemAvailable: %lu kB", &kib) == 1) return kib * 1024;
    }
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    return pages > 0 && page_size > 0
               ? static_cast<unsigned long>(pages) * static_cast<unsigned long>(page_size)
               : 0;
}

}  // namespace orva
