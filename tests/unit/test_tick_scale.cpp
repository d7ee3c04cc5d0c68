// ORVA_TICK_SCALE: only a positive, finite number is a scale.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/tick_clock.h"

namespace orva {
namespace {

struct ScaleCase {
    const char* text;
    // Empty means the text must be refused.
    std::optional<double> scale;
};

TEST(TickScale, OnlyAPositiveFiniteNumberIsAccepted) {
    // The whole text must be the number, so blanks on either side and trailing letters are
    // refused. So are hexadecimal and 1e400, which is too large for a double.
    const ScaleCase cases[] = {
        {"20", 20.0}, {"1", 1.0},  {"0.5", 0.5}, {"2.5e1", 25.0}, {"fast", {}},
        {"", {}},     {"0", {}},   {"-2", {}},   {"20x", {}},     {" 20", {}},
        {"20 ", {}},  {"inf", {}}, {"nan", {}},  {"1e400", {}},   {"0x10", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        auto got = parse_tick_scale(c.text);
        // Stops here on a mismatch, so both values exist when they are compared below.
        ASSERT_EQ(got.has_value(), c.scale.has_value());
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.scale);
        }
    }
}

}  // namespace
}  // namespace orva
