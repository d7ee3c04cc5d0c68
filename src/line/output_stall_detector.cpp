#include "line/output_stall_detector.h"

#include <algorithm>
#include <cstdint>

namespace orva {

bool OutputStallDetector::look(size_t queued) {
    const bool was_busy = busy_;
    busy_ = queued > 0;
    const auto count = static_cast<uint32_t>(std::min<size_t>(queued, UINT32_MAX));
    const bool moved = count != last_;
    last_ = count;
    look_ms_ = moved ? kMovingLookMs : std::min(2 * look_ms_, kStalledLookMs);
    return was_busy && !busy_;
}

}  // namespace orva
