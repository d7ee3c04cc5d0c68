#include <gtest/gtest.h>

#include <vector>

#include "line/serial_port.h"
#include "support/test_run.h"
#include "wait/idle_wait.h"
#include "wait/wait_until.h"

namespace orva {
namespace {

using test::TestRun;

// The clock lets each wait run out its ticks: what a line with no news at all would see.
class WaitUntilLongPasses : public ::testing::Test {
  protected:
    void SetUp() override {
        t.open_port();
        t.clock.long_waits_run_out = true;
        t.clock.on_tick = [&](uint32_t tick) { wakes.push_back(tick); };
    }
    TestRun t;
    std::vector<uint32_t> wakes;  // the tick at the end of every wait
};

// A pass shorter than the minute is cut to what the guard has left: the minute is kept to the
// tick, not to the next pass (1400).
TEST_F(WaitUntilLongPasses, APassNeverOutlastsWhatTheStallGuardHasLeft) {
    const WaitResult result = wait_until(
        t.link(), [] { return false; },
        WaitWatches().stalls_without([] { return 0; }).passing_every(700));
    EXPECT_EQ(result, WaitResult::stalled);
    EXPECT_EQ(wakes, (std::vector<uint32_t>{700, kStallTicks}));
}

// A woken wait sleeps through the whole minute in one pass when nothing comes.
TEST_F(WaitUntilLongPasses, AWokenWaitWithNoNewsLooksOnceAMinute) {
    const WaitResult result = wait_until(
        t.link(), [] { return false; },
        WaitWatches().stalls_without([] { return 0; }).passing_every(kWokenWaitTicks));
    EXPECT_EQ(result, WaitResult::stalled);
    EXPECT_EQ(wakes, (std::vector<uint32_t>{kStallTicks}));
}

// A transmitter held by CTS is explained after about two seconds even inside a wait that would
// otherwise sleep for its whole minute.
TEST_F(WaitUntilLongPasses, AHoldIsStillExplainedOnTimeInALongWait) {
    t.line.set_cts(false);
    idle_wait(t.link());  // the hold shows
    wakes.clear();
    const uint32_t start = t.clock.now();
    const uint8_t byte = 0x55;
    port_write_block(*t.ctx.port, &byte, 1);
    const WaitResult result = wait_until(
        t.link(), [&] { return has(t.ctx.port->tx_state, TransmitState::ring_empty); },
        WaitWatches()
            .stalls_without([&] { return t.ctx.port->tx_free.load(); })
            .passing_every(kWokenWaitTicks));
    EXPECT_EQ(result, WaitResult::stalled);
    EXPECT_EQ(t.console(), "\nCTS low: the peer is holding transmission\n");
    ASSERT_FALSE(wakes.empty());
    EXPECT_LE(wakes.front(), start + 36);
    EXPECT_EQ(wakes.back(), start + kStallTicks);
}

}  // namespace
}  // namespace orva
