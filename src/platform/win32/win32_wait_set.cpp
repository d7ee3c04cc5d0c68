#include <windows.h>

#include "platform/win32/wait_handle.h"
#include "platform/win32/wait_set.h"

namespace orva::win32 {

WakeEvent::WakeEvent() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

WakeEvent::~WakeEvent() {
    if (handle_) CloseHandle(handle_);
}

int WakeEvent::id() const {
    return handle_as_wait_id(handle_);
}

void WakeEvent::signal() {
    SetEvent(handle_);
}

bool WakeEvent::drain() {
    return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;  // taking it resets it
}

int wait_for_any(std::span<const int> ids, int timeout_ms) {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    int index_of[MAXIMUM_WAIT_OBJECTS];
    DWORD count = 0;
    for (size_t i = 0; i < ids.size() && count < MAXIMUM_WAIT_OBJECTS; ++i) {
        if (ids[i] < 1) continue;
        index_of[count] = static_cast<int>(i);
        handles[count++] = wait_id_as_handle(ids[i]);
    }
    DWORD limit = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    if (count == 0) {
        Sleep(limit);
        return -1;
    }
    DWORD rc = WaitForMultipleObjects(count, handles, FALSE, limit);
    if (rc >= WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + count) return index_of[rc - WAIT_OBJECT_0];
    return -1;
}

}  // namespace orva::win32
