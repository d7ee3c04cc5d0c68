#include <gtest/gtest.h>

#include "line/serial_port.h"
#include "support/test_run.h"
#include "wait/wait_byte.h"

namespace orva {
namespace {

using test::TestRun;

struct Timing {
    int16_t tenths;
    uint32_t ticks;
};

class WaitByteTiming : public ::testing::TestWithParam<Timing> {};

// With nothing arriving, the wait ends exactly at its deadline: tenths * 9 / 5 ticks, the
// product kept in 16 bits (so 3641 tenths wrap to a deadline already past).
TEST_P(WaitByteTiming, TimesOutAfterNineFifthsTicksPerTenth) {
    TestRun t;
    t.open_port();
    EXPECT_EQ(wait_byte(t.link(), GetParam().tenths), kWaitTimeout);
    EXPECT_EQ(t.clock.now(), GetParam().ticks);
}

INSTANTIATE_TEST_SUITE_P(Table, WaitByteTiming,
                         ::testing::Values(Timing{2, 3}, Timing{10, 18}, Timing{15, 27},
                                           Timing{30, 54}, Timing{40, 72}, Timing{3640, 6552},
                                           Timing{3641, 0}),
                         [](const auto& info) {
                             return "tenths" + std::to_string(info.param.tenths);
                         });

TEST(WaitByte, ZeroTenthsTimesOutAfterOneKeyboardCheck) {
    TestRun t;
    t.open_port();
    EXPECT_EQ(wait_byte(t.link(), 0), kWaitTimeout);
    EXPECT_EQ(t.keyboard.checks, 1);
    EXPECT_EQ(t.clock.now(), 0u);
}

TEST(WaitByte, WaitingByteBeatsEscAndLeavesTheKey) {
    TestRun t;
    t.open_port();
    t.line.deliver({0x15});
    t.keyboard.press(kEscKey);
    EXPECT_EQ(wait_byte(t.link(), 40), 0x15);
    EXPECT_EQ(t.keyboard.checks, 0);
    EXPECT_EQ(t.keyboard.pending(), 1u);
    // The ESC ends the next wait in which nothing arrives.
    EXPECT_EQ(wait_byte(t.link(), 40), kWaitEsc);
    EXPECT_EQ(t.keyboard.pending(), 0u);
}

TEST(WaitByte, ByteBeatsAnExpiredDeadline) {
    TestRun t;
    t.open_port();
    // The byte lands in the very pass where the deadline is reached.
    t.line.deliver_at(18, std::vector<uint8_t>{0x12});
    EXPECT_EQ(wait_byte(t.link(), 10), 0x12);
    EXPECT_EQ(t.clock.now(), 18u);
}

TEST(WaitByte, OtherKeysAreConsumedAndTheWaitGoesOn) {
    TestRun t;
    t.open_port();
    t.keyboard.press('a');
    t.keyboard.press_at(3, 'q');
    t.line.deliver_at(6, std::vector<uint8_t>{0x52});
    EXPECT_EQ(wait_byte(t.link(), 10), 0x52);
    EXPECT_EQ(t.keyboard.taken, 2);
    EXPECT_EQ(t.clock.now(), 6u);
}

TEST(WaitByte, EscDuringTheWaitGivesMinusTwo) {
    TestRun t;
    t.open_port();
    t.keyboard.press_at(5, kEscKey);
    t.line.deliver_at(9, std::vector<uint8_t>{0x12});
    EXPECT_EQ(wait_byte(t.link(), 40), kWaitEsc);
    EXPECT_EQ(t.clock.now(), 5u);
    EXPECT_EQ(wait_byte(t.link(), 40), 0x12);  // the byte is still there for the next wait
}

TEST(WaitByte, HighBytesAreBytesNotStatuses) {
    TestRun t;
    t.open_port();
    t.line.deliver({0xFD, 0xFE, 0xFF, 0x00});
    EXPECT_EQ(wait_byte(t.link(), 10), 253);
    EXPECT_EQ(wait_byte(t.link(), 10), 254);
    EXPECT_EQ(wait_byte(t.link(), 10), 255);
    EXPECT_EQ(wait_byte(t.link(), 10), 0);
}

TEST(WaitByte, ByteWithLineErrorsIsReturnedAndTheErrorsStay) {
    TestRun t;
    t.open_port();
    t.line.deliver_error_byte(0x41, LineConditions::parity | LineConditions::framing, 4);
    EXPECT_EQ(wait_byte(t.link(), 10), 0x41);
    EXPECT_TRUE(has(t.ctx.port->line_status, LineConditions::parity | LineConditions::framing));
}

TEST(WaitByte, BreakDoesNotEndTheWait) {
    TestRun t;
    t.open_port();
    t.line.deliver_break(2);
    EXPECT_EQ(wait_byte(t.link(), 10), kWaitTimeout);
    EXPECT_EQ(t.clock.now(), 18u);
    EXPECT_TRUE(has(t.ctx.port->line_status, LineConditions::line_break));
}

}  // namespace
}  // namespace orva
