// The kit's ring and status semantics, on the inline-serviced fake line.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "line/port_engine.h"
#include "line/serial_port.h"
#include "support/test_run.h"

namespace orva {
namespace {

using test::FakeLine;
using test::TestRun;

// Values count up from first and wrap after 255, so order can be checked by value, and
// counting(80, 70) carries on where counting(70) ended.
std::vector<uint8_t> counting(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// A write is all or nothing: it returns the free space left afterwards, or -1 when the block does
// not fit.
TEST(KitTransmit, WriteBlockRefusesMoreThanTheFreeSpace) {
    TestRun t;
    t.line.output_held = true;  // nothing leaves, so the ring fills
    t.open_port(500, 1000);
    SerialPort& port = *t.ctx.port;
    auto block = counting(600);
    // A length of zero queues nothing and so reads the free space.
    EXPECT_EQ(port_write_block(port, block.data(), 0), 1000);
    EXPECT_EQ(port_write_block(port, block.data(), 600), 400);
    EXPECT_EQ(port.tx_free, 400);
    EXPECT_FALSE(has(port.tx_state, TransmitState::ring_empty));
    // 401 bytes against 400 free: one too many refuses the whole block, and the free count stays
    // as it was.
    EXPECT_EQ(port_write_block(port, block.data(), 401), -1);  // nothing of it is queued
    EXPECT_EQ(port.tx_free, 400);
    // An exact fit is accepted and returns 0, so 0 is a success and only a negative result means
    // refused.
    EXPECT_EQ(port_write_block(port, block.data(), 400), 0);
    EXPECT_EQ(port_put_byte(port, 1), -1);
    // Once the line takes bytes again, everything leaves in order.
    t.line.output_held = false;
    port_put_byte(port, 0xEE);  // still full: refused, but the pass hands the ring over
    // Exactly the 1000 queued bytes; the refused 0xEE is not among them.
    EXPECT_EQ(t.line.sent.size(), 1000u);
    EXPECT_EQ(port.tx_free, 1000);
    EXPECT_TRUE(has(port.tx_state, TransmitState::ring_empty));
    // The 600 bytes of the first write are followed by the first 400 of the same block from the
    // second.
    std::vector<uint8_t> expected(block.begin(), block.end());
    expected.insert(expected.end(), block.begin(), block.begin() + 400);
    EXPECT_EQ(t.line.sent, expected);
}

TEST(KitTransmit, ABlockLeavesInPiecesWhenTheDeviceTakesLittleAtATime) {
    TestRun t;
    // At 7 bytes a time, 100 bytes take fifteen writes: fourteen of 7 and a last one of 2.
    t.line.accept_limit = 7;
    t.open_port(500, 1000);
    auto block = counting(100);
    // Only the sign matters here, since a refusal is the one negative result. The loop below reads
    // bytes just to make the engine run, until the ring reports itself empty.
    ASSERT_GE(port_write_block(*t.ctx.port, block.data(), 100), 0);
    while (!has(t.ctx.port->tx_state, TransmitState::ring_empty)) port_get_byte(*t.ctx.port);
    EXPECT_EQ(t.line.sent, block);
}

TEST(KitTransmit, CtsLowHoldsTheRingUntilItRises) {
    TestRun t;
    t.line.modem = ModemLines::dsr | ModemLines::dcd;  // CTS low from the start
    t.open_port(500, 1000);
    SerialPort& port = *t.ctx.port;
    port_put_byte(port, 0x12);
    EXPECT_TRUE(t.line.sent.empty());
    EXPECT_TRUE(has(port.tx_state, TransmitState::held_by_cts));
    EXPECT_FALSE(has(port.tx_state, TransmitState::ring_empty));
    // The held byte still occupies its place in the ring: 1000 - 1.
    EXPECT_EQ(port.tx_free, 999);
    t.line.set_cts(true);
    port_get_byte(port);  // any pass of the engine
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>{0x12});
    EXPECT_FALSE(has(port.tx_state, TransmitState::held_by_cts));
    EXPECT_TRUE(has(port.tx_state, TransmitState::ring_empty));
}

TEST(KitTransmit, HandshakeMaskWithAnUnknownLineIsIgnored) {
    TestRun t;
    t.line.modem = ModemLines::dcd;  // CTS and DSR low
    t.open_port(500, 1000);
    SerialPort& port = *t.ctx.port;
    // A fresh port holds on CTS, so that hold is lifted first. If the next mask were accepted even
    // in part, its CTS bit would hold the byte, because CTS is low.
    port_set_handshake(port, ModemLines::none);                    // no hold
    port_set_handshake(port, ModemLines::cts | ModemLines::ring);  // no line to hold on
    port_put_byte(port, 0x12);
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>{0x12});
    // DSR is low as well, so this valid mask does hold: 0x13 stays in the ring and the sent count
    // remains 1.
    port_set_handshake(port, ModemLines::dsr);
    port_put_byte(port, 0x13);
    EXPECT_EQ(t.line.sent.size(), 1u);
    EXPECT_FALSE(has(port.tx_state, TransmitState::held_by_cts));  // held, but not by CTS
}

// Output can sit in two places, the port's ring and the device. The FlushOutput event tells which
// call reached the device.
TEST(KitTransmit, FlushTxEmptiesOnlyTheRingAbandonAlsoTheDevice) {
    TestRun t;
    t.line.output_held = true;
    t.open_port(500, 1000);
    SerialPort& port = *t.ctx.port;
    auto block = counting(300);
    port_write_block(port, block.data(), 300);
    port_flush_tx(port);
    EXPECT_EQ(port.tx_free, 1000);
    EXPECT_TRUE(has(port.tx_state, TransmitState::ring_empty));
    EXPECT_EQ(t.line.count(FakeLine::Event::FlushOutput), 0);
    port_write_block(port, block.data(), 300);
    port_abandon_output(port);
    EXPECT_EQ(port.tx_free, 1000);
    EXPECT_EQ(t.line.count(FakeLine::Event::FlushOutput), 1);
    // With the line free again a pass sends nothing, so neither block of 300 survived in the ring.
    t.line.output_held = false;
    port_get_byte(port);
    EXPECT_TRUE(t.line.sent.empty());
}

TEST(KitReceive, GetByteReportsNothingWaitingAndTheLineStatusStaysBeside) {
    TestRun t;
    t.line.modem = ModemLines::cts | ModemLines::dsr;  // no carrier
    t.open_port();
    SerialPort& port = *t.ctx.port;
    EXPECT_EQ(port_get_byte(port), std::nullopt);
    // A missing carrier is no line error: it shows in modem_status only.
    EXPECT_EQ(port.line_status.load(), LineConditions::none);
    EXPECT_FALSE(has(port.modem_status, ModemLines::dcd));
    t.line.deliver({0x41, 0x42});
    t.line.deliver_break();
    // One pass takes in both bytes and the break, so the break already shows with the first byte
    // although it came after the second. Taking bytes does not clear it.
    EXPECT_EQ(port_get_byte(port), 0x41);
    EXPECT_EQ(port.line_status.load(), LineConditions::line_break);
    EXPECT_EQ(port_get_byte(port), 0x42);
    EXPECT_EQ(port.line_status.load(), LineConditions::line_break);
    EXPECT_EQ(port_get_byte(port), std::nullopt);
}

// A break keeps its place behind the bytes that came before it: those count as before it while
// they are taken, what came after it does not, and a break that is cleared counts no more.
TEST(KitReceive, TheBytesBeforeABreakAreCountedApartFromThoseAfterIt) {
    TestRun t;
    t.open_port(100, 500);
    SerialPort& port = *t.ctx.port;
    // Thirteen bytes in all: ten, the break that counts, two, another break, one. After one byte
    // is taken 12 wait, 9 of them ahead of the first break.
    t.line.deliver(counting(10));
    t.line.deliver_break();
    t.line.deliver({0x00, 0x41});
    t.line.deliver_break();  // a second one before the first is cleared: the first keeps its place
    t.line.deliver({0x00});
    EXPECT_EQ(port_get_byte(port), 0);
    EXPECT_TRUE(has(port.line_status, LineConditions::line_break));
    EXPECT_TRUE(line_shows_break(port));
    EXPECT_EQ(rx_waiting(port), 12);
    EXPECT_EQ(rx_waiting_before_break(port), 9);
    uint8_t buffer[20];
    ASSERT_EQ(port_read_block(port, buffer, 5), 5);
    EXPECT_EQ(rx_waiting_before_break(port), 4);
    // Four bytes are left before the break, so this read of 6 crosses it and takes 0x00 and 0x41
    // too. The count stops at 0 and does not go negative.
    ASSERT_EQ(port_read_block(port, buffer, 6), 6);
    EXPECT_EQ(rx_waiting_before_break(port), 0);  // only what followed the break is left
    EXPECT_EQ(rx_waiting(port), 1);
    clear_line_errors(port);
    EXPECT_FALSE(line_shows_break(port));
    // With no break showing, everything that waits counts as before it.
    EXPECT_EQ(rx_waiting_before_break(port), 1);
    // A flush forgets where a break was: the next one counts from the empty ring.
    t.line.deliver(counting(3));
    t.line.deliver_break();
    // This is the 0x00 left over from above, the oldest byte in the ring, not the first of the
    // three just delivered.
    EXPECT_EQ(port_get_byte(port), 0x00);
    port_flush_rx(port);
    t.line.deliver(counting(2));
    // A read of zero bytes takes nothing but runs a pass, which brings the delivered bytes into
    // the ring.
    EXPECT_EQ(port_read_block(port, buffer, 0), 0);
    // The flush emptied the ring but left the break showing; otherwise both bytes would count
    // here, as they did after the clear.
    EXPECT_EQ(rx_waiting_before_break(port), 0);
    EXPECT_EQ(rx_waiting(port), 2);
}

TEST(KitReceive, ReadBlockTakesTheOldestBytesInOrderAcrossTheWrap) {
    TestRun t;
    t.open_port(100, 500);
    SerialPort& port = *t.ctx.port;
    uint8_t buffer[100];
    t.line.deliver(counting(70));
    // Values 60 to 69 stay behind at the end of the used part. Of the next 80 bytes 30 fit before
    // the end of the 100-byte ring and 50 go to its start.
    EXPECT_EQ(port_read_block(port, buffer, 60), 60);
    t.line.deliver(counting(80, 70));  // wraps round the end of the ring
    // 10 + 80 bytes wait; the ring had room for all of them.
    EXPECT_EQ(port_read_block(port, buffer, 0), 0);
    EXPECT_EQ(rx_waiting(port), 90);
    // Asking for more than is waiting gives a short count, not a refusal.
    EXPECT_EQ(port_read_block(port, buffer, 100), 90);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 90), counting(90, 60));
    EXPECT_EQ(port.rx_free, 100);
    EXPECT_EQ(port_read_block(port, buffer, 100), 0);
}

TEST(KitReceive, ByteFindingTheRingFullIsLostAndSetsBit0) {
    TestRun t;
    t.open_port(100, 500);
    SerialPort& port = *t.ctx.port;
    // The ring keeps the oldest bytes: 0 to 99 go in, 100 to 129 are lost.
    t.line.deliver(counting(130));
    EXPECT_EQ(port_get_byte(port), 0);  // the pass before it filled the ring, dropped 30
    EXPECT_TRUE(has(port.line_status, LineConditions::ring_full));
    // The lost bytes were read from the device too, so they do not turn up later.
    EXPECT_EQ(t.line.pending_input(), 0u);
    uint8_t buffer[200];
    ASSERT_EQ(port_read_block(port, buffer, 200), 99);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 99), counting(99, 1));
}

TEST(KitReceive, FlowControlledLineKeepsInputWhileTheRingIsFull) {
    TestRun t;
    // On such a line a full ring leaves the rest in the device, where the test before this one
    // loses it.
    t.line.flow_controlled = true;
    t.open_port(100, 500);
    SerialPort& port = *t.ctx.port;
    t.line.deliver(counting(250));
    std::vector<uint8_t> got;
    uint8_t buffer[64];
    // 250 bytes need at least four reads of 64. The bound of 20 makes a lost byte fail the
    // comparison below instead of looping for ever.
    for (int pass = 0; pass < 20 && got.size() < 250; ++pass) {
        int n = port_read_block(port, buffer, sizeof buffer);
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, counting(250));
    EXPECT_FALSE(has(port.line_status, LineConditions::ring_full));
}

TEST(KitReceive, RtsLowLeavesInputInTheDevice) {
    TestRun t;
    t.open_port(100, 500);
    SerialPort& port = *t.ctx.port;
    // RTS low stops the port from reading the device. The bytes wait there and come in order once
    // RTS is up.
    port_set_rts(port, 0);
    EXPECT_FALSE(t.line.rts);
    t.line.deliver({1, 2, 3});
    EXPECT_EQ(port_get_byte(port), std::nullopt);
    port_set_rts(port, 1);
    EXPECT_TRUE(t.line.rts);
    EXPECT_EQ(port_get_byte(port), 1);
}

TEST(KitReceive, FlushRxDiscardsTheRingAndTheDevicesInput) {
    TestRun t;
    t.open_port(100, 500);
    SerialPort& port = *t.ctx.port;
    t.line.deliver({1, 2, 3});
    // The pass brings all three bytes into the ring and one is taken, so the flush has two to
    // discard.
    port_get_byte(port);
    port_flush_rx(port);
    EXPECT_EQ(port.rx_free, 100);
    EXPECT_EQ(t.line.count(FakeLine::Event::FlushInput), 1);
    EXPECT_EQ(port_get_byte(port), std::nullopt);
}

TEST(KitStatus, ClearingErrorsKeepsTheCarrierBit) {
    TestRun t;
    t.line.modem = ModemLines::cts;
    t.open_port();
    SerialPort& port = *t.ctx.port;
    t.line.deliver_line_bits(LineConditions::overrun | LineConditions::parity |
                             LineConditions::framing | LineConditions::line_break);
    t.line.deliver({0});
    port_get_byte(port);
    // The comparison is for equality: these four conditions are the whole of kDeviceConditions,
    // and ring_full is not one of them.
    EXPECT_EQ(port.line_status.load(), kDeviceConditions);
    clear_line_errors(port);
    EXPECT_EQ(port.line_status.load(), LineConditions::none);
    EXPECT_EQ(port.modem_status.load(), ModemLines::cts);
}

TEST(KitStatus, CarrierBitFollowsEveryModemChange) {
    TestRun t;
    t.open_port();
    SerialPort& port = *t.ctx.port;
    EXPECT_TRUE(has(port.modem_status, ModemLines::dcd));
    t.line.set_dcd(false);
    // The read is there for its pass of the engine, which brings the port's modem status up to
    // date.
    port_get_byte(port);
    EXPECT_FALSE(has(port.modem_status, ModemLines::dcd));
    t.line.set_dcd(true);
    port_get_byte(port);
    EXPECT_TRUE(has(port.modem_status, ModemLines::dcd));
}

TEST(KitOpenClose, OpenSwitchesDtrAndRtsOnAndReadsTheLine) {
    TestRun t;
    t.line.line_params = "2400E71";
    t.line.fifo = true;
    t.line.modem = ModemLines::cts | ModemLines::dsr;
    t.open_port();
    SerialPort& port = *t.ctx.port;
    EXPECT_TRUE(t.line.dtr);
    EXPECT_TRUE(t.line.rts);
    EXPECT_EQ(port.line_params, "2400E71");
    EXPECT_TRUE(port.fifo_found);
    EXPECT_EQ(port.modem_status.load(), ModemLines::cts | ModemLines::dsr);
}

TEST(KitOpenClose, CloseHandsOverWhatIsQueuedThenDrainsAndCloses) {
    TestRun t;
    t.line.accept_limit = 3;
    t.open_port();
    SerialPort& port = *t.ctx.port;
    // The line is held so that all 11 bytes are still queued when the close begins; the close then
    // has to pass them on 3 at a time.
    t.line.output_held = true;
    port_put_byte(port, 0x14);
    auto block = counting(10);
    port_write_block(port, block.data(), 10);
    t.line.output_held = false;
    EXPECT_EQ(port_close(port), 0);
    EXPECT_EQ(t.line.sent.size(), 11u);
    EXPECT_EQ(t.line.sent[0], 0x14);
    ASSERT_GE(t.line.events.size(), 2u);
    // Drain must come before Closed, so that bytes already handed to the device get out on the
    // line.
    EXPECT_EQ(t.line.events[t.line.events.size() - 2].kind, FakeLine::Event::Drain);
    EXPECT_EQ(t.line.events.back().kind, FakeLine::Event::Closed);
    EXPECT_FALSE(t.line.is_open);
    EXPECT_EQ(port_close(port), kCloseNotOpen);
}

TEST(KitOpenClose, OpenWithoutRingsOrWithAFailingDevice) {
    TestRun t;
    // A bare port is used because it has no rings yet, and opening must refuse that with its own
    // code.
    SerialPort port;
    port.open_device = t.ctx.open_device;
    EXPECT_EQ(port_open(port), kOpenNoBuffers);
    ASSERT_EQ(port_alloc_buffers(port, 500, 500), 1);
    EXPECT_EQ(port.rx_size, 500);
    EXPECT_EQ(port.tx_free, 500);
    t.line.open_failure = "/dev/ttyS9: No such file or directory";
    EXPECT_EQ(port_open(port), kOpenDeviceFailed);
    EXPECT_EQ(port.open_error, "/dev/ttyS9: No such file or directory");
    t.line.open_failure.clear();
    // A failed open leaves the port closed with its rings in place, so the same port can be tried
    // again.
    EXPECT_EQ(port_open(port), 0);
    EXPECT_EQ(port_open(port), kOpenAlreadyOpen);
    EXPECT_EQ(port_close(port), 0);
}

TEST(KitOpenClose, HungUpLineDropsWhatIsQueued) {
    TestRun t;
    t.line.output_held = true;
    t.open_port(500, 1000);
    SerialPort& port = *t.ctx.port;
    auto block = counting(100);
    port_write_block(port, block.data(), 100);
    t.line.hang_up();
    // The hang-up takes effect on the ring in this pass, even though the line still holds its
    // output.
    port_get_byte(port);
    // A sender waiting for the ring to drain is not left waiting for ever.
    EXPECT_EQ(port.tx_free, 1000);
    EXPECT_TRUE(has(port.tx_state, TransmitState::ring_empty));
}

TEST(TickTimer, HookInstallsOnceAndDeadlinesCountTicks) {
    test::VirtualClock clock;
    clock.advance(50);
    EXPECT_EQ(tick_hook(clock, 1), 0);
    // Installing the hook restarts the count, here from 50 to 0. A second install, like a second
    // removal below, is refused with -1.
    EXPECT_EQ(clock.now(), 0u);
    EXPECT_EQ(tick_hook(clock, 1), -1);
    uint32_t deadline;
    timer_start(clock, deadline, 5);
    clock.advance(4);
    EXPECT_EQ(timer_expired(clock, deadline), 0);
    // The deadline itself counts as expired: not yet at tick 4, but at tick 5.
    clock.advance(1);
    EXPECT_NE(timer_expired(clock, deadline), 0);
    delay_ticks(clock, 7);
    // The delay moved the virtual clock on from 5 by its 7 ticks.
    EXPECT_EQ(clock.now(), 12u);
    EXPECT_EQ(tick_hook(clock, 0), 0);
    EXPECT_EQ(tick_hook(clock, 0), -1);
}

// A full receive ring is news when bytes arrive at it, not on every pass after: otherwise an
// inline engine's idle wait never blocks and a wait counted in ticks never ends.
TEST(KitReceive, AFullRingWithNothingNewLetsTheWaitBlock) {
    test::TestRun t;
    t.open_port(100, 500);
    t.line.deliver(std::vector<uint8_t>(100, 0x41));
    PortEngine& engine = *t.ctx.port->engine;
    // Exactly 100 bytes for a ring of 100: it is full, but nothing has been lost yet.
    engine.service();  // fills the ring
    ASSERT_EQ(t.ctx.port->rx_free, 0);
    EXPECT_FALSE(engine.service()) << "nothing came, nothing changed";
    t.line.deliver({0x42});  // a byte that finds the ring full is news (it is lost)
    // The result of service says whether the pass found something new; the wait may block only
    // after false.
    EXPECT_TRUE(engine.service());
    EXPECT_FALSE(engine.service());
}

}  // namespace
}  // namespace orva
