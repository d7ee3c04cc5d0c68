#include "transfer/line_time.h"

#include <algorithm>
#include <cmath>

namespace orva {

LineTime line_time(uint32_t bytes, double measured, uint32_t chars_per_second) {
    const double least =
        chars_per_second == 0 ? 0.0 : static_cast<double>(bytes) / chars_per_second;
    const double elapsed = std::max(measured, least);
    LineTime result;
    result.minutes = static_cast<float>(elapsed / 60.0);
    if (bytes == 0 || elapsed <= 0) return result;
    // At the bound the line's own rate, exactly: the division could round it a count below.
    if (measured <= least) {
        result.cps = chars_per_second;
        return result;
    }
    const double cps = std::floor(static_cast<double>(bytes) / elapsed);
    result.cps = static_cast<uint32_t>(chars_per_second == 0
                                           ? std::min(cps, 4294967295.0)
                                           : std::min(cps, static_cast<double>(chars_per_second)));
    return result;
}

}  // namespace orva
