#pragma once
// The monotonic clock in nanoseconds; all pacing and fault times are measured on it.
#include <cstdint>
#include <ctime>

namespace nullmodem {

using Nanos = int64_t;
constexpr Nanos kNanosPerSecond = 1'000'000'000;
constexpr Nanos kNever = INT64_MAX;

inline Nanos mono_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos{ts.tv_sec} * kNanosPerSecond + ts.tv_nsec;
}

inline Nanos seconds_to_nanos(double s) {
    return static_cast<Nanos>(s * 1e9);
}

}  // namespace nullmodem
