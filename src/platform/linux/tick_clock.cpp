// The tick counter on the monotonic clock: ticks are counted from the last reset, so a wait is
// never shortened or stretched by a change of the calendar clock.
#include "platform/tick_clock.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

namespace orva {
namespace {

double monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The counter and the waits share rate_ and origin_, so a wait ends on the same boundaries at
// which now() steps, and a reset moves both.
class MonotonicClock : public TickClock {
  public:
    explicit MonotonicClock(double scale)
        : rate_(kTicksPerSecond * (scale > 0 ? scale : 1.0)), origin_(monotonic_seconds()) {}

    void reset() override { origin_ = monotonic_seconds(); }

    uint32_t now() override {
        double elapsed = monotonic_seconds() - origin_;
        // Going through 64 bits makes the count wrap modulo 2^32; converting a too large double
        // straight to 32 bits would be undefined.
        return static_cast<uint32_t>(static_cast<uint64_t>(std::floor(elapsed * rate_)));
    }

    int64_t calendar_seconds() override { return static_cast<int64_t>(std::time(nullptr)); }
    // Raw clock seconds, unaffected by reset() or the scale.
    double precise_seconds() override { return monotonic_seconds(); }

    void wait_for_event_or_tick(std::span<const int> fds) override {
        wait_for_event_or_ticks(fds, 1);
    }

    // Waits until the given number of tick boundaries have passed, or a descriptor is ready; 0
    // counts as 1. At a rate of 20, with 0.12 s elapsed and one tick asked, floor(2.4) + 1 = 3
    // puts the boundary at 0.15 s, so 0.03 s are left.
    void wait_for_event_or_ticks(std::span<const int> fds, uint32_t ticks) override {
        double elapsed = monotonic_seconds() - origin_;
        double next_tick =
            (std::floor(elapsed * rate_) + static_cast<double>(std::max<uint32_t>(ticks, 1))) /
            rate_;
        double left = next_tick - elapsed;
        if (left < 0) left = 0;
        timespec timeout;
        timeout.tv_sec = static_cast<time_t>(left);
        // The extra microsecond keeps rounding from ending the wait just short of the boundary. It
        // can push the nanoseconds to a full second, which ppoll rejects, hence the carry.
        timeout.tv_nsec =
            static_cast<long>((left - static_cast<double>(timeout.tv_sec)) * 1e9) + 1000;
        if (timeout.tv_nsec >= 1000000000L) {
            timeout.tv_sec += 1;
            timeout.tv_nsec -= 1000000000L;
        }
        pollfd set[8];
        nfds_t count = 0;
        for (int fd : fds) {
            // Negative descriptors are skipped, and at most eight are watched.
            if (fd >= 0 && count < 8) set[count++] = {fd, POLLIN, 0};
        }
        ::ppoll(set, count, &timeout,
                nullptr);  // EINTR (a console signal) just ends the wait early
    }

  private:
    double rate_;
    double origin_;
};

}  // namespace

std::unique_ptr<TickClock> make_monotonic_clock(double scale) {
    return std::make_unique<MonotonicClock>(scale);
}

}  // namespace orva
