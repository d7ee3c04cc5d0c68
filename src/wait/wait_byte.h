#pragma once
#include <cstdint>
namespace orva {
struct Link;
constexpr int16_t kWaitEsc = -2;
constexpr int16_t kWaitTimeout = -3;
// Waits up to `tenths` tenths of a second (tenths * 9 / 5 ticks) for a byte. Returns the byte
// (0..255), kWaitEsc or kWaitTimeout. A waiting byte always wins.
int16_t wait_byte(const Link& link, int16_t tenths);
}  // namespace orva
