// ORVA_TICK_SCALE's value, the same on every system.
#include <charconv>
#include <cmath>

#include "platform/tick_clock.h"

namespace orva {

std::optional<double> parse_tick_scale(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text, so "2x" gives nullopt, not 2.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // from_chars also accepts "inf" and "nan", which pass the check above.
    if (!std::isfinite(value) || value <= 0) return std::nullopt;
    return value;
}

}  // namespace orva
