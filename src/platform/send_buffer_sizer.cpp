#include "platform/send_buffer_sizer.h"

#include <algorithm>

namespace orva {

bool SendBufferSizer::measures(Clock::time_point now, bool paced) {
    if (now - window_start_ < kRateWindow) return false;
    if (paced && !window_saturated_) {
        // The pacer held the bytes back, not the server: no pace to learn, and no look at the
        // socket at each paced write. The next window counts from what was handed over.
        window_start_ = now;
        window_drained_ = sent_total_;
        return false;
    }
    return true;
}

std::optional<size_t> SendBufferSizer::measure(Clock::time_point now, uint64_t unsent) {
    const auto elapsed = now - window_start_;
    const uint64_t drained = sent_total_ - unsent;
    // A window after a paced one counts from what was handed over, which may not have left.
    const uint64_t moved = drained > window_drained_ ? drained - window_drained_ : 0;
    const double rate = static_cast<double>(moved) / std::chrono::duration<double>(elapsed).count();
    const bool saturated = window_saturated_;
    window_start_ = now;
    window_drained_ = drained;
    window_saturated_ = false;
    if (!saturated) return std::nullopt;
    size_t target = kMinSendBuffer;
    while (target < kMaxSendBuffer && static_cast<double>(target) < rate * kInFlight.count())
        target *= 2;
    // Down at once, up one step a window: a server that swallows a burst into its own buffer
    // and then takes bytes at the line's pace must not leave a large buffer behind.
    target = std::min(target, 2 * send_buffer_);
    if (target == send_buffer_) return std::nullopt;
    return target;
}

void SendBufferSizer::applied(size_t send_buffer) {
    send_buffer_ = send_buffer;
    chunk_ = std::min(send_buffer, kMaxChunk);
}

}  // namespace orva
