/*
 * Checks a guard that reports a stall once a full limit of ticks has passed without progress. Each
 * test sets the clock by hand and then asks the guard whether it has stalled. Time runs from the
 * guard's construction until progress() or a changed watch() value restarts it.
 */
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orva
