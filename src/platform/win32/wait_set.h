#pragma once
// What the I/O thread's wait needs on Windows, in place of an eventfd and poll(): an event that
// one thread signals and another waits for, and a wait on several such objects at once. Both
// use handle values in int slots (wait_handle.h), as the POSIX side uses descriptors.
#include <span>

namespace orva::win32 {

// An auto-resetting event: signal() any number of times wakes one wait, which drains it.
class WakeEvent {
  public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    bool valid() const { return handle_ != nullptr; }
    int id() const;
    void signal();
    // Clears a signal that no wait has taken yet; true if there was one.
    bool drain();

  private:
    void* handle_ = nullptr;
};

// Blocks until one of `ids` is signalled or `timeout_ms` have passed (-1: no limit). Returns the
// index of the first signalled one, or -1 at the time-out. Ids below 1 are skipped; at most 64
// are waited on.
int wait_for_any(std::span<const int> ids, int timeout_ms);

}  // namespace orva::win32
