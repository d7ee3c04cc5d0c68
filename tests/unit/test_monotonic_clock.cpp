// The real tick clock's waits (POSIX: a pipe stands for the news).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "platform/tick_clock.h"

namespace orva {
namespace {

// A wait of several ticks lasts until the last of them begins, and any readable descriptor
// ends it at once.
TEST(MonotonicClock, AWaitOfSeveralTicksEndsAtTheLastOrAtNews) {
    auto clock = make_monotonic_clock(20.0);  // 2.75 ms a tick
    clock->reset();
    const uint32_t start = clock->now();
    clock->wait_for_event_or_ticks({}, 6);
    const uint32_t waited = clock->now() - start;
    EXPECT_GE(waited, 6u);
    EXPECT_LE(waited, 8u);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    const int watched[] = {fds[0]};
    const auto before = std::chrono::steady_clock::now();
    clock->wait_for_event_or_ticks(watched, 1000);  // 2.75 s unless the byte ends it
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace orva
