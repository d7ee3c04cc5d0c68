#include "pacer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace nullmodem {
namespace {
// A receiver that could not take data for a while gets at most this much at once afterwards,
// as a UART with a small FIFO would lose the rest of the time, not catch up.
constexpr double kMaxCatchUp = 5e6;
}  // namespace

Pacer::Pacer(const LineFormat& format, bool unpaced)
    : unpaced_(unpaced), char_nanos_(1e9 * format.bits_per_char() / format.rate) {}

void Pacer::set_format(const LineFormat& format) {
    char_nanos_ = 1e9 * format.bits_per_char() / format.rate;
}

size_t Pacer::available(Nanos now) {
    if (unpaced_) return SIZE_MAX;
    double t = static_cast<double>(now);
    line_time_ = std::max(line_time_, t - kMaxCatchUp);
    if (t < line_time_ + char_nanos_) return 0;
    return static_cast<size_t>((t - line_time_) / char_nanos_);
}

void Pacer::consume(size_t n) {
    if (!unpaced_) line_time_ += static_cast<double>(n) * char_nanos_;
}

void Pacer::idle(Nanos now) {
    line_time_ = std::max(line_time_, static_cast<double>(now));
}

Nanos Pacer::next_ready() const {
    if (unpaced_) return 0;
    return static_cast<Nanos>(std::ceil(line_time_ + char_nanos_));
}

}  // namespace nullmodem
