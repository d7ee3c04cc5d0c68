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

constexpr uint8_t kAll = kModemCts | kModemDsr | kModemDcd;

// A reading, however it was had, publishes the lines, the carrier and the CTS hold from the
// lines and the handshake alone, and keeps every other bit the program reads.
TEST(PublishModemLines, SetsTheCarrierAndTheCtsHoldFromTheLinesAndTheHandshake) {
    struct Case {
        const char* name;
        uint8_t before;  // modem_status published before
        uint8_t status;
        uint8_t handshake;
        bool changed;
        bool no_carrier;
        bool held_by_cts;
    };
    const Case cases[] = {
        {"all up, no handshake", kAll, kAll, 0, false, false, false},
        {"carrier lost", kAll, kModemCts | kModemDsr, 0, true, true, false},
        {"carrier back", kModemCts, kAll, 0, true, false, false},
        {"CTS low, CTS handshake", kAll, kModemDsr | kModemDcd, kModemCts, true, false, true},
        {"CTS low, held already", kModemDsr | kModemDcd, kModemDsr | kModemDcd, kModemCts, false,
         false, true},
        {"CTS back", kModemDsr | kModemDcd, kAll, kModemCts, true, false, false},
        {"CTS low, no handshake", kAll, kModemDsr | kModemDcd, 0, true, false, false},
        {"CTS low, DSR handshake", kAll, kModemDsr | kModemDcd, kModemDsr, true, false, false},
        {"DSR low, DSR handshake", kAll, kModemCts | kModemDcd, kModemDsr, true, false, false},
        {"all low, every handshake", kAll, 0, kAll, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SerialPort port;
        port.modem_status = c.before;
        // A break and a ring that read empty, with a stale carrier bit and hold either way.
        port.line_status =
            static_cast<uint8_t>(kLineBreak | ((c.before & kModemDcd) ? 0 : kLineNoCarrier));
        port.tx_state = static_cast<uint8_t>(kTxRingEmpty | (c.held_by_cts ? 0 : kTxHeldByCts));
        EXPECT_EQ(publish_modem_lines(port, c.status, c.handshake), c.changed);
        EXPECT_EQ(port.modem_status.load(), c.status);
        EXPECT_EQ((port.line_status.load() & kLineNoCarrier) != 0, c.no_carrier);
        EXPECT_EQ((port.tx_state.load() & kTxHeldByCts) != 0, c.held_by_cts);
        EXPECT_TRUE(port.line_status.load() & kLineBreak);
        EXPECT_TRUE(port.tx_state.load() & kTxRingEmpty);
    }
}

// A handshake set or dropped with nothing read since: the hold follows at once.
TEST(NoteCtsHold, FollowsTheHandshakeOnTheLinesLastRead) {
    SerialPort port;
    port.modem_status = kModemDsr | kModemDcd;
    note_cts_hold(port, kModemCts);
    EXPECT_TRUE(port.tx_state.load() & kTxHeldByCts);
    note_cts_hold(port, 0);
    EXPECT_FALSE(port.tx_state.load() & kTxHeldByCts);
    EXPECT_TRUE(port.tx_state.load() & kTxRingEmpty);
}

}  // namespace
}  // namespace orva
