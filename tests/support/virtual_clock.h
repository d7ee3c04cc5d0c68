#pragma once
// VirtualClock: a TickClock for in-process tests. Time moves only when the program waits: each
// wait_for_event_or_tick() advances the counter by one tick at once, so a 4 s time-out costs 72
// loop passes and no real time. calendar_seconds() and precise_seconds() follow the ticks (from a
// fixed epoch, from 0). A program that keeps waiting past `wait_limit` passes throws, so a hang
// fails the test.
#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "platform/tick_clock.h"

namespace orva::test {

class VirtualClock : public TickClock {
  public:
    uint64_t waits = 0;               // how many times the program waited
    uint64_t wait_limit = 5'000'000;  // about three virtual days
    int64_t epoch = 1'700'000'000;    // calendar seconds at tick 0 of the first reset
    // Called after every advance with the new tick count (for scripts that act over time).
    std::function<void(uint32_t tick)> on_tick;

    void reset() override { ticks_ = 0; }
    uint32_t now() override { return ticks_; }
    int64_t calendar_seconds() override {
        return epoch + static_cast<int64_t>(static_cast<double>(total_) / kTicksPerSecond);
    }
    // Whole ticks since the first reset: exact, and the same on every run.
    double precise_seconds() override { return static_cast<double>(total_) / kTicksPerSecond; }
    void wait_for_event_or_tick(std::span<const int>) override {
        if (++waits > wait_limit)
            throw std::runtime_error("VirtualClock: the program never stops waiting");
        advance(1);
    }
    // A longer wait is noted and taken as one tick, so that virtual time runs as it always has;
    // with long_waits_run_out it takes all its ticks at once, as one with no news would.
    uint32_t longest_wait_asked = 1;
    bool long_waits_run_out = false;
    // With long_waits_run_out, a test that plays the I/O thread sets `wakes`: a long wait then
    // runs tick by tick, calls it after each tick (the thread's look at the line, which may
    // take bytes below the program's wake level), and ends at the first tick it says woke the
    // program.
    std::function<bool()> wakes;
    void wait_for_event_or_ticks(std::span<const int> fds, uint32_t ticks) override {
        if (ticks > longest_wait_asked) longest_wait_asked = ticks;
        if (!long_waits_run_out || ticks <= 1) return wait_for_event_or_tick(fds);
        if (++waits > wait_limit)
            throw std::runtime_error("VirtualClock: the program never stops waiting");
        if (!wakes) return advance(ticks);
        for (uint32_t i = 0; i < ticks; ++i) {
            advance(1);
            if (wakes()) return;
        }
    }
    void advance(uint32_t n) {
        ticks_ += n;
        total_ += n;
        if (on_tick) on_tick(ticks_.load());
    }

  private:
    std::atomic<uint32_t> ticks_{0};  // an I/O thread dates the bytes it moves by it
    uint64_t total_ = 0;
};

}  // namespace orva::test
