// The Windows wake event and wait, run under Wine: a signal wakes one wait and is drained by
// it, signals from another thread end a wait at once, and a quiet wait lasts its time-out.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/win32/wait_set.h"

namespace orva::win32 {
namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(WakeEvent, ManySignalsWakeOneWaitAndAreTakenByIt) {
    WakeEvent event;
    ASSERT_TRUE(event.valid());
    EXPECT_FALSE(event.drain());
    event.signal();
    event.signal();
    int ids[] = {event.id()};
    EXPECT_EQ(wait_for_any(ids, 1000), 0);
    EXPECT_FALSE(event.drain()) << "the wait took the signal";
    event.signal();
    EXPECT_TRUE(event.drain());
    EXPECT_EQ(wait_for_any(ids, 0), -1);
}

TEST(WaitForAny, TellsWhichOneAndSkipsEmptySlots) {
    WakeEvent first, second;
    int ids[] = {-1, first.id(), 0, second.id()};
    second.signal();
    EXPECT_EQ(wait_for_any(ids, 1000), 3);
    first.signal();
    EXPECT_EQ(wait_for_any(ids, 1000), 1);
}

TEST(WaitForAny, ASignalFromAnotherThreadEndsTheWaitAtOnce) {
    WakeEvent event;
    int ids[] = {event.id()};
    auto start = Clock::now();
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        event.signal();
    });
    EXPECT_EQ(wait_for_any(ids, 5000), 0);
    long waited = ms_since(start);
    signaller.join();
    EXPECT_GE(waited, 40);
    EXPECT_LT(waited, 1000);
}

TEST(WaitForAny, AQuietWaitLastsItsTimeOut) {
    WakeEvent event;
    int ids[] = {event.id()};
    auto start = Clock::now();
    EXPECT_EQ(wait_for_any(ids, 200), -1);
    EXPECT_GE(ms_since(start), 190);
    start = Clock::now();
    EXPECT_EQ(wait_for_any({}, 100), -1);
    EXPECT_GE(ms_since(start), 90);
}

}  // namespace
}  // namespace orva::win32
