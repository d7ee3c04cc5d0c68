// The Windows tick clock, run under Wine: its rate, and waits that end at the tick (or the last
// of several) or at an event, whichever comes first.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/tick_clock.h"
#include "platform/win32/wait_handle.h"

namespace orva {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(Win32TickClock, CountsAtThePcTimerRateAndItsScale) {
    for (double scale : {1.0, 20.0}) {
        auto clock = make_monotonic_clock(scale);
        auto start = Clock::now();
        clock->reset();
        while (clock->now() < static_cast<uint32_t>(10 * scale)) clock->wait_for_event_or_tick({});
        double rate = clock->now() / seconds_since(start);
        EXPECT_NEAR(rate, kTicksPerSecond * scale, kTicksPerSecond * scale * 0.15) << scale;
    }
}

TEST(Win32TickClock, AWaitEndsAtTheNextTickNotBefore) {
    auto clock = make_monotonic_clock(1.0);
    clock->reset();
    for (int i = 0; i < 5; ++i) {
        uint32_t before = clock->now();
        clock->wait_for_event_or_tick({});
        EXPECT_EQ(clock->now(), before + 1);
    }
}

// A wait of several ticks lasts until the last of them begins, and a signalled event ends it at
// once.
TEST(Win32TickClock, AWaitOfSeveralTicksEndsAtTheLastOrAtAnEvent) {
    auto clock = make_monotonic_clock(4.0);  // 13.7 ms a tick
    clock->reset();
    for (uint32_t ticks : {2u, 6u, 20u}) {
        const uint32_t start = clock->now();
        clock->wait_for_event_or_ticks({}, ticks);
        const uint32_t waited = clock->now() - start;
        EXPECT_GE(waited, ticks);
        EXPECT_LE(waited, ticks + 2) << ticks;
    }

    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    const int ids[] = {win32::handle_as_wait_id(event)};
    const auto start = Clock::now();
    clock->wait_for_event_or_ticks(ids, 100);  // 1.4 s unless the event ends it
    EXPECT_LT(seconds_since(start), 0.5);
    CloseHandle(event);
}

TEST(Win32TickClock, ASignalledEventEndsTheWaitAtOnce) {
    auto clock = make_monotonic_clock(0.1);  // a tick every 0.55 s
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetEvent(event);
    });
    clock->reset();
    auto start = Clock::now();
    int ids[] = {win32::handle_as_wait_id(event)};
    clock->wait_for_event_or_tick(ids);
    double waited = seconds_since(start);
    setter.join();
    EXPECT_GE(waited, 0.04);
    EXPECT_LT(waited, 0.4);
    EXPECT_EQ(clock->now(), 0u);
    CloseHandle(event);
}

}  // namespace
}  // namespace orva
