// When the I/O thread reads the modem lines of a device that cannot signal a change, and what a
// reading publishes to the program: the lines, the carrier and the CTS hold.
#include <gtest/gtest.h>

#include "line/modem_poller.h"
#include "line/serial_port.h"

namespace orva {
namespace {

using std::chrono::milliseconds;
using Time = EngineClock::time_point;

const Time t0 = Time{} + std::chrono::hours(1);

Time at(int ms) {
    return t0 + milliseconds(ms);
}

TEST(ModemPoller, PollsOnlyADeviceThatAsksAndIsStillThere) {
    EXPECT_TRUE(ModemPoller(50, t0).active(false));
    EXPECT_FALSE(ModemPoller(50, t0).active(true));
    EXPECT_FALSE(ModemPoller(-1, t0).active(false)) << "the device tells of changes itself";
    EXPECT_TRUE(ModemPoller(0, t0).active(false));
}

// Each reading is due a period after the one before was taken, not after it was planned: a
// thread that was late reads once, not twice in a row to catch up.
TEST(ModemPoller, IsDueOncePerPeriodFromTheReadingBefore) {
    ModemPoller poller(50, t0);
    const struct {
        int now_ms;
        int timeout_ms;
        bool due;
    } steps[] = {
        {0, 50, false}, {49, 1, false}, {50, 0, true},    {60, 40, false}, {99, 1, false},
        {100, 0, true}, {230, 0, true}, {231, 49, false}, {279, 1, false}, {280, 0, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.now_ms);
        EXPECT_EQ(poller.timeout_ms(at(step.now_ms)), step.timeout_ms);
        EXPECT_EQ(poller.due(at(step.now_ms)), step.due);
    }
}

TEST(ModemPoller, APeriodOfNoneIsDueAtEveryPass) {
    ModemPoller poller(0, t0);
    EXPECT_EQ(poller.timeout_ms(t0), 0);
    EXPECT_TRUE(poller.due(t0));
    EXPECT_TRUE(poller.due(t0));
}

constexpr ModemLines kAll = ModemLines::cts | ModemLines::dsr | ModemLines::dcd;
constexpr ModemLines kNone = ModemLines::none;

// A reading, however it was had, publishes the lines (the carrier among them) and the CTS hold
// from the lines and the handshake alone, and keeps every other bit the program reads.
TEST(PublishModemLines, SetsTheCarrierAndTheCtsHoldFromTheLinesAndTheHandshake) {
    struct Case {
        const char* name;
        ModemLines before;  // modem_status published before
        ModemLines status;
        ModemLines handshake;
        bool changed;
        bool no_carrier;
        bool held_by_cts;
    };
    const Case cases[] = {
        {"all up, no handshake", kAll, kAll, kNone, false, false, false},
        {"carrier lost", kAll, ModemLines::cts | ModemLines::dsr, kNone, true, true, false},
        {"carrier back", ModemLines::cts, kAll, kNone, true, false, false},
        {"CTS low, CTS handshake", kAll, ModemLines::dsr | ModemLines::dcd, ModemLines::cts, true,
         false, true},
        {"CTS low, held already", ModemLines::dsr | ModemLines::dcd,
         ModemLines::dsr | ModemLines::dcd, ModemLines::cts, false, false, true},
        {"CTS back", ModemLines::dsr | ModemLines::dcd, kAll, ModemLines::cts, true, false, false},
        {"CTS low, no handshake", kAll, ModemLines::dsr | ModemLines::dcd, kNone, true, false,
         false},
        {"CTS low, DSR handshake", kAll, ModemLines::dsr | ModemLines::dcd, ModemLines::dsr, true,
         false, false},
        {"DSR low, DSR handshake", kAll, ModemLines::cts | ModemLines::dcd, ModemLines::dsr, true,
         false, false},
        {"all low, every handshake", kAll, kNone, kAll, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SerialPort port;
        port.modem_status = c.before;
        // A break, and a ring that read empty, with a stale hold either way.
        port.line_status = LineConditions::line_break;
        port.tx_state = TransmitState::ring_empty |
                        (c.held_by_cts ? TransmitState::none : TransmitState::held_by_cts);
        EXPECT_EQ(publish_modem_lines(port, c.status, c.handshake), c.changed);
        EXPECT_EQ(port.modem_status.load(), c.status);
        EXPECT_EQ(!has(port.modem_status, ModemLines::dcd), c.no_carrier);
        EXPECT_EQ(has(port.tx_state, TransmitState::held_by_cts), c.held_by_cts);
        EXPECT_EQ(port.line_status.load(), LineConditions::line_break);
        EXPECT_TRUE(has(port.tx_state, TransmitState::ring_empty));
    }
}

// A handshake set or dropped with nothing read since: the hold follows at once.
TEST(NoteCtsHold, FollowsTheHandshakeOnTheLinesLastRead) {
    SerialPort port;
    port.modem_status = ModemLines::dsr | ModemLines::dcd;
    note_cts_hold(port, ModemLines::cts);
    EXPECT_TRUE(has(port.tx_state, TransmitState::held_by_cts));
    note_cts_hold(port, ModemLines::none);
    EXPECT_FALSE(has(port.tx_state, TransmitState::held_by_cts));
    EXPECT_TRUE(has(port.tx_state, TransmitState::ring_empty));
}

}  // namespace
}  // namespace orva
