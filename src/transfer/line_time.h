#pragma once
// What a file's transfer took, as its completion line and log record show it.
#include <cstdint>

namespace orva {

struct LineTime {
    float minutes = 0;  // the elapsed time
    uint32_t cps = 0;   // bytes per second over it
};

// `measured` seconds, but never less than the line needs to carry `bytes` at `chars_per_second`
// (rate/10): a count of bytes handed to a buffer, or a clock read a little early, cannot make a
// figure that outruns the line. No time at all (an empty file) shows 0 cps.
LineTime line_time(uint32_t bytes, double measured, uint32_t chars_per_second);

}  // namespace orva
