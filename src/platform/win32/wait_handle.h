#pragma once
// Kernel handles where the platform interfaces carry descriptors. A Windows handle's value fits
// in 32 bits (the system keeps them so, for 32-bit processes to share them), so the waits can
// take them in the same int slots that hold descriptors on POSIX.
#include <cstdint>

namespace orva::win32 {

inline int handle_as_wait_id(void* handle) {
    return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}
inline void* wait_id_as_handle(int id) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(id));
}

}  // namespace orva::win32
