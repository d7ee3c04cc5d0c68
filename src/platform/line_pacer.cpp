#include "platform/line_pacer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace orva {

void LinePacer::set_rate(double chars_per_second) {
    cps_ = chars_per_second > 0 ? chars_per_second : 0;
    const double lead = std::chrono::duration<double>(kLead).count() * cps_;
    lead_bytes_ = std::max(lead, static_cast<double>(kMinLeadBytes));
    low_bytes_ = lead_bytes_ * std::chrono::duration<double>(kLow).count() /
                 std::chrono::duration<double>(kLead).count();
}

double LinePacer::backlog_bytes(Clock::time_point now) const {
    if (busy_until_ <= now) return 0;
    return std::chrono::duration<double>(busy_until_ - now).count() * cps_;
}

size_t LinePacer::ahead(Clock::time_point now) const {
    return paced() ? static_cast<size_t>(std::ceil(backlog_bytes(now))) : 0;
}

size_t LinePacer::allowance(Clock::time_point now) const {
    if (!paced()) return SIZE_MAX;
    const double backlog = backlog_bytes(now);
    if (backlog > low_bytes_) return 0;
    return static_cast<size_t>(lead_bytes_ - backlog);
}

void LinePacer::handed(size_t n, Clock::time_point now) {
    if (!paced() || n == 0) return;
    const auto line_time = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(n) / cps_));
    busy_until_ = std::max(busy_until_, now) + line_time;
}

int LinePacer::retry_ms(Clock::time_point now) const {
    if (!paced()) return 0;
    const double over = backlog_bytes(now) - low_bytes_;
    if (over <= 0) return 0;
    return std::max(1, static_cast<int>(std::ceil(over / cps_ * 1000)));
}

void LinePacer::discard(Clock::time_point now) {
    busy_until_ = std::min(busy_until_, now);
}

size_t LinePacer::allow(size_t n, Clock::time_point now) {
    const size_t allowed = std::min(n, allowance(now));
    held_back_ = allowed < n;
    return allowed;
}

void LinePacer::took(size_t sent, size_t allowed, Clock::time_point now) {
    handed(sent, now);
    if (sent < allowed) held_back_ = false;
}

int LinePacer::write_retry_ms(Clock::time_point now) const {
    // Nothing goes before the pacer's time, however soon the output has room: one wake-up.
    const int retry = retry_ms(now);
    if (retry > 0) return retry;
    return held_back_ ? 0 : -1;
}

}  // namespace orva
