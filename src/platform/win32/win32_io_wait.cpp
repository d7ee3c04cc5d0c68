// The I/O wait on Windows: events for the signals, WaitForMultipleObjects for the wait. Handles
// travel in the int slots as handle values (wait_handle.h).
#include <windows.h>

#include "platform/io_wait.h"
#include "platform/win32/wait_handle.h"
#include "platform/win32/win32_error_text.h"

namespace orva {
namespace {

HANDLE new_event(bool manual_reset, std::string& error) {
    HANDLE event = CreateEventW(nullptr, manual_reset, FALSE, nullptr);
    if (!event) error = "no event: " + win32::system_error_text(GetLastError());
    return event;
}

bool signalled(HANDLE handle) {
    return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
}

// Manual reset: its handle shows ready for every wait while it is raised.
class EventWakeup final : public Wakeup {
  public:
    explicit EventWakeup(HANDLE event) : event_(event) {}
    ~EventWakeup() override { CloseHandle(event_); }
    void raise() override { SetEvent(event_); }
    void clear() override { ResetEvent(event_); }
    int handle() const override { return win32::handle_as_wait_id(event_); }

  private:
    const HANDLE event_;
};

class EventWaiter final : public IoWaiter {
  public:
    explicit EventWaiter(HANDLE wake) : wake_(wake) {}
    ~EventWaiter() override { CloseHandle(wake_); }
    void wake() override { SetEvent(wake_); }

    IoReady wait(int read, int write, int timeout_ms) override {
        HANDLE handles[3] = {wake_};
        DWORD count = 1;
        HANDLE read_handle = read >= 0 ? win32::wait_id_as_handle(read) : nullptr;
        HANDLE write_handle = write >= 0 ? win32::wait_id_as_handle(write) : nullptr;
        if (read_handle) handles[count++] = read_handle;
        if (write_handle && write_handle != read_handle) handles[count++] = write_handle;
        IoReady ready;
        DWORD rc = WaitForMultipleObjects(
            count, handles, FALSE, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
        if (rc == WAIT_TIMEOUT) {
            ready.timed_out = true;
            return ready;
        }
        if (rc == WAIT_FAILED) {  // a handle that is gone: let the device's calls say so
            ready.readable = read_handle != nullptr;
            ready.writable = write_handle != nullptr;
            return ready;
        }
        // The wait names only the first ready handle; look at each. Taking the auto-reset wake
        // event (by the wait itself when it came first) forgets it, as the interface asks; the
        // device's events are manual-reset.
        ready.woken = rc == WAIT_OBJECT_0 || signalled(wake_);
        ready.readable = read_handle && signalled(read_handle);
        ready.writable = write_handle && signalled(write_handle);
        return ready;
    }

  private:
    const HANDLE wake_;
};

}  // namespace

std::unique_ptr<Wakeup> make_wakeup(std::string& error) {
    HANDLE event = new_event(true, error);
    if (!event) return nullptr;
    return std::make_unique<EventWakeup>(event);
}

std::unique_ptr<IoWaiter> make_io_waiter(std::string& error) {
    HANDLE event = new_event(false, error);
    if (!event) return nullptr;
    return std::make_unique<EventWaiter>(event);
}

}  // namespace orva
