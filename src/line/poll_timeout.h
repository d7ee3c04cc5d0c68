#pragma once
// Millisecond timeouts for the I/O thread's waits, on the steady clock.
#include <algorithm>
#include <chrono>

namespace orva {

using EngineClock = std::chrono::steady_clock;

// What is left until `when`, rounded up to whole milliseconds: 0 once it has passed, and never
// more than a minute, so that a wait always comes back to look.
inline int ms_until(EngineClock::time_point when, EngineClock::time_point now) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 60000)) : 0;
}

inline int ms_until(EngineClock::time_point when) {
    return ms_until(when, EngineClock::now());
}

// The shorter of two poll timeouts, where -1 is no bound.
inline int sooner(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

}  // namespace orva
