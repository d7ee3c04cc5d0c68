#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "wait/stall_guard.h"

namespace orva {
namespace {

// A clock that moves only when told, so the limit can be probed to the tick.
class StepClock : public TickClock {
  public:
    uint32_t ticks = 0;
    void reset() override { ticks = 0; }
    uint32_t now() override { return ticks; }
    int64_t calendar_seconds() override { return 0; }
    void wait_for_event_or_tick(std::span<const int>) override { ++ticks; }
};

TEST(StallGuard, SixtySecondsOfTicksWithoutProgressIsAStall) {
    EXPECT_EQ(kStallTicks, static_cast<uint32_t>(60 * kTicksPerSecond));
    StepClock clock;
    clock.ticks = 500;
    StallGuard guard(clock);
    clock.ticks = 500 + kStallTicks - 1;
    EXPECT_FALSE(guard.stalled());
    clock.ticks = 500 + kStallTicks;
    EXPECT_TRUE(guard.stalled());
}

TEST(StallGuard, ProgressRestartsTheLimit) {
    StepClock clock;
    StallGuard guard(clock);
    clock.ticks = kStallTicks - 1;
    guard.progress();
    clock.ticks = 2 * kStallTicks - 2;
    EXPECT_FALSE(guard.stalled());
    // Progress came at kStallTicks - 1, so the new limit falls exactly kStallTicks later.
    clock.ticks = 2 * kStallTicks - 1;
    EXPECT_TRUE(guard.stalled());
}

TEST(StallGuard, WatchCountsOnlyAChangedCounterAsProgress) {
    StepClock clock;
    StallGuard guard(clock);
    guard.watch(7);
    clock.ticks = 1000;
    guard.watch(7);  // unchanged: no progress
    clock.ticks = kStallTicks;
    EXPECT_TRUE(guard.stalled());
    guard.watch(8);
    EXPECT_FALSE(guard.stalled());
    clock.ticks = 2 * kStallTicks;
    EXPECT_TRUE(guard.stalled());
}

TEST(StallGuard, SurvivesTheTickCounterWrapping) {
    StepClock clock;
    clock.ticks = UINT32_MAX - 10;
    StallGuard guard(clock);
    clock.ticks = 100;  // wrapped: 111 ticks later
    EXPECT_FALSE(guard.stalled());
    // The guard started 11 ticks before the counter wraps to 0, so a reading of kStallTicks - 11
    // is exactly kStallTicks ticks later. Unsigned 32-bit subtraction of the two readings still
    // gives that distance.
    clock.ticks = kStallTicks - 11;
    EXPECT_TRUE(guard.stalled());
}

// A change found late is dated when the engine moved its bytes: the limit runs from then. A
// date the guard cannot trust (none, before the progress it knows of, or ahead of the clock)
// counts from the look that found the change, as an undated one always did.
struct DatedChange {
    const char* label;
    uint32_t start;  // the guard's start, and its first look
    uint32_t found;  // the look that finds the counter changed
    std::optional<uint32_t> moved_at;
    uint32_t stalls_at;
};
void PrintTo(const DatedChange& c, std::ostream* os) {
    *os << c.label;
}

class StallGuardDating : public ::testing::TestWithParam<DatedChange> {};

TEST_P(StallGuardDating, TheLimitRunsFromTheTrustedDate) {
    const DatedChange& c = GetParam();
    StepClock clock;
    clock.ticks = c.start;
    StallGuard guard(clock);
    guard.watch(7, c.moved_at);  // the first look only learns the count, whatever its date
    clock.ticks = c.found;
    guard.watch(8, c.moved_at);
    clock.ticks = c.stalls_at - 1;
    EXPECT_FALSE(guard.stalled());
    EXPECT_EQ(guard.ticks_left(), 1u);
    clock.ticks = c.stalls_at;
    EXPECT_TRUE(guard.stalled());
}

INSTANTIATE_TEST_SUITE_P(
    Table, StallGuardDating,
    ::testing::Values(DatedChange{"DatedInsideThePass", 0, 1000, 400, 400 + kStallTicks},
                      DatedChange{"DatedAtTheLook", 0, 1000, 1000, 1000 + kStallTicks},
                      DatedChange{"Undated", 0, 1000, std::nullopt, 1000 + kStallTicks},
                      DatedChange{"DatedBeforeTheGuardStarted", 500, 1000, 100, 1000 + kStallTicks},
                      DatedChange{"DatedAheadOfTheClock", 0, 1000, 2000, 1000 + kStallTicks},
                      DatedChange{"DatedAcrossTheWrap", UINT32_MAX - 10, 100, 5, 5 + kStallTicks}),
    [](const auto& info) { return std::string(info.param.label); });

// A wait that follows a quiet spell counts its limit from the spell's start; a start ahead of
// the clock is ignored.
TEST(StallGuard, QuietSinceMovesTheStartBackButNeverAhead) {
    StepClock clock;
    clock.ticks = 1000;
    StallGuard back(clock);
    back.quiet_since(200);
    EXPECT_EQ(back.ticks_left(), 200 + kStallTicks - 1000);
    StallGuard ahead(clock);
    ahead.quiet_since(1500);
    EXPECT_EQ(ahead.ticks_left(), kStallTicks);
}

}  // namespace
}  // namespace orva
