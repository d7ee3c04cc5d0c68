// The tick counter on the steady clock, as on Linux; the wait blocks in WaitForMultipleObjects.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "platform/tick_clock.h"
#include "platform/win32/wait_handle.h"

namespace orva {
namespace {

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Far below INFINITE in milliseconds; a caller that asks for more wakes once a day.
constexpr double kLongestWaitSeconds = 86400.0;

class SteadyClock : public TickClock {
  public:
    explicit SteadyClock(double scale)
        : rate_(kTicksPerSecond * (scale > 0 ? scale : 1.0)), origin_(steady_seconds()) {}

    void reset() override { origin_ = steady_seconds(); }

    uint32_t now() override {
        double elapsed = steady_seconds() - origin_;
        return static_cast<uint32_t>(static_cast<uint64_t>(std::floor(elapsed * rate_)));
    }

    int64_t calendar_seconds() override { return static_cast<int64_t>(std::time(nullptr)); }
    double precise_seconds() override { return steady_seconds(); }

    void wait_for_event_or_tick(std::span<const int> ids) override {
        wait_for_event_or_ticks(ids, 1);
    }

    void wait_for_event_or_ticks(std::span<const int> ids, uint32_t ticks) override {
        double elapsed = steady_seconds() - origin_;
        double last_tick =
            (std::floor(elapsed * rate_) + static_cast<double>(std::max<uint32_t>(ticks, 1))) /
            rate_;
        double left = std::clamp(last_tick - elapsed, 0.0, kLongestWaitSeconds);
        // Whole milliseconds, rounded up, so that the wait never ends just before the tick.
        DWORD ms = static_cast<DWORD>(std::ceil(left * 1000.0)) + 1;
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        DWORD count = 0;
        for (int id : ids)
            if (id > 0 && count < MAXIMUM_WAIT_OBJECTS)
                handles[count++] = win32::wait_id_as_handle(id);
        if (count == 0)
            Sleep(ms);
        else
            WaitForMultipleObjects(count, handles, FALSE, ms);
    }

  private:
    double rate_;
    double origin_;
};

}  // namespace

std::unique_ptr<TickClock> make_monotonic_clock(double scale) {
    return std::make_unique<SteadyClock>(scale);
}

}  // namespace orva
