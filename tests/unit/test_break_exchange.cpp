// Both halves of the abort exchange over a fake line.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "line/serial_port.h"
#include "protocol/break_exchange.h"
#include "protocol/wire.h"
#include "support/scripted_receiver.h"
#include "support/test_run.h"
#include "wait/idle_wait.h"

namespace orva {
namespace {

using test::FakeLine;
using test::TestRun;
using Event = FakeLine::Event;

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

const Event* first(const FakeLine& line, Event::Kind kind) {
    auto it = std::find_if(line.events.begin(), line.events.end(),
                           [kind](const Event& e) { return e.kind == kind; });
    return it == line.events.end() ? nullptr : &*it;
}

class SendingHalf : public ::testing::Test {
  protected:
    SendingHalf() { t.open_port(500, 3072); }
    // The peer asks for the reason as soon as the break ends (after `strays` data bytes).
    void peer_asks(std::vector<uint8_t> strays = {}, uint32_t request_delay = 0) {
        t.line.on_break = [this, strays, request_delay](FakeLine& line, bool on) {
            if (on) return;
            if (!strays.empty()) line.deliver(strays);
            line.deliver_at(t.clock.now() + request_delay, std::vector<uint8_t>{REASON_REQUEST});
        };
    }
    void send(int8_t code) {
        send_break_and_reason(t.link(), code, t.ctx.batch.output_ends_whole_file);
    }

    TestRun t;
};

TEST_F(SendingHalf, BreaksAfterTheDiscardsAndThePauseThenAnswersTheRequestWithTheCode) {
    peer_asks();
    t.line.deliver(std::vector<uint8_t>{1, 2, 3});  // unread input: discarded
    send(44);
    EXPECT_EQ(t.console(), "\n Sending Break\n    CTS Flow\rHIGH\n");
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>{44});
    const Event* flush_out = first(t.line, Event::FlushOutput);
    const Event* flush_in = first(t.line, Event::FlushInput);
    const Event* on = first(t.line, Event::BreakOn);
    const Event* off = first(t.line, Event::BreakOff);
    ASSERT_TRUE(flush_out && flush_in && on && off);
    EXPECT_LT(flush_out, flush_in);
    EXPECT_GE(on->tick, flush_in->tick + 18);  // about one second of quiet first
    EXPECT_EQ(off->tick, on->tick + 1);        // one tick of break
    EXPECT_FALSE(t.line.in_break);
}

TEST_F(SendingHalf, ErrorFlagsRecordedBeforeTheBreakAreForgotten) {
    peer_asks();
    t.line.deliver_line_bits(LineConditions::line_break | LineConditions::parity |
                             LineConditions::overrun);
    idle_wait(t.link());
    ASSERT_TRUE(any(t.ctx.port->line_status.load()));
    send(28);
    EXPECT_FALSE(any(t.ctx.port->line_status.load()));
}

TEST_F(SendingHalf, APeerThatNeverAsksCosts21TriesOfASecondEachMarkedB) {
    uint32_t start = t.clock.now();
    send(9);
    std::string console = t.console();
    EXPECT_EQ(console,
              "\n Sending Break\n    CTS Flow\rHIGH\n"
              "Waiting up to 21 s for the peer to ask for the reason: ESC (or Ctrl-C) "
              "ends the wait now\n" +
                  std::string(21, 'B'));
    EXPECT_TRUE(t.line.sent.empty());
    EXPECT_GE(t.clock.now() - start, 18u + 21u * 18u);
}

TEST_F(SendingHalf, DataStillArrivingFromTheInterruptedTransferDoesNotUseUpTheTries) {
    // Far more stray bytes than tries, before the request comes 5 s later.
    peer_asks(std::vector<uint8_t>(500, 0x55), 90);
    send(43);
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>{43});
}

// File data holds the value of REASON_REQUEST often; inside a stream of data it is not one.
TEST_F(SendingHalf, ARequestByteInsideStrayDataIsNotTheRequest) {
    std::vector<uint8_t> strays(300, 0x41);
    for (size_t i = 10; i < strays.size(); i += 37) strays[i] = REASON_REQUEST;
    peer_asks(strays, 90);
    uint32_t request_tick = 0;
    t.line.peer = [&](FakeLine& line, std::span<const uint8_t>) { request_tick = line.tick(); };
    send(43);
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>{43});
    const Event* off = first(t.line, Event::BreakOff);
    ASSERT_NE(off, nullptr);
    EXPECT_GE(request_tick, off->tick + 90);  // answered only after the real request
}

// The burst is dropped in blocks; the request, its last byte, must still be looked at.
TEST_F(SendingHalf, ARequestRightBehindABurstIsAnswered) {
    std::vector<uint8_t> strays(400, 0x41);
    for (size_t i = 3; i < strays.size(); i += 101) strays[i] = REASON_REQUEST;
    peer_asks(strays, 0);
    const uint32_t start = t.clock.now();
    send(43);
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>{43});
    EXPECT_EQ(t.console(), "\n Sending Break\n    CTS Flow\rHIGH\n");  // no try ran out
    EXPECT_LT(t.clock.now() - start, 18u + 18u);
}

// File data that never pauses (a peer that did not see the break and keeps streaming): the
// ring is never empty, yet each try still ends at its second and the tries run out.
TEST_F(SendingHalf, AStreamThatNeverPausesStillEndsTheTries) {
    const std::vector<uint8_t> chunk(64, 0x41);
    uint32_t reads = 0;
    t.line.on_read = [&] {
        if (t.clock.now() > 2000) return;  // about two minutes of line time, then quiet
        t.line.deliver(chunk);
        if (++reads % 4 == 0) t.clock.advance(1);
    };
    const uint32_t start = t.clock.now();
    send(43);
    EXPECT_TRUE(t.line.sent.empty());
    EXPECT_LE(t.clock.now() - start, 18u + 22u * 18u);
}

// Bytes that were in the ring before the break cannot be the peer's answer to it: here one
// arrives while the break waits for CTS.
TEST_F(SendingHalf, WhatArrivedBeforeTheBreakIsDiscarded) {
    t.line.set_cts(false);
    idle_wait(t.link());
    t.line.deliver_at(22, std::vector<uint8_t>{REASON_REQUEST});
    t.line.set_cts(true, 30);
    send(9);
    EXPECT_TRUE(t.line.sent.empty());
    EXPECT_TRUE(t.console().ends_with(std::string(21, 'B'))) << t.console();
}

TEST_F(SendingHalf, EscDuringTheReasonWaitStopsItWithNothingSent) {
    t.keyboard.press_at(100, 27);
    send(43);
    std::string console = t.console();
    EXPECT_TRUE(t.line.sent.empty());
    EXPECT_LT(occurrences(console, "B"), 21u);
    EXPECT_LT(t.clock.now(), 120u);
}

TEST_F(SendingHalf, CtsLowHoldsTheBreakAndShowsLowUntilItRises) {
    peer_asks();
    t.line.set_cts(false);
    t.line.set_cts(true, 60);
    idle_wait(t.link());
    send(15);
    std::string console = t.console();
    size_t lows = occurrences(console, "\rLOW ");
    EXPECT_GE(lows, 1u);
    EXPECT_LE(lows, 60u);  // once per pass, not once per spin
    EXPECT_NE(console.find("\rLOW \rHIGH\n"), std::string::npos) << console;
    const Event* on = first(t.line, Event::BreakOn);
    ASSERT_NE(on, nullptr);
    EXPECT_GE(on->tick, 60u);
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>{15});
}

// The minute counts from the last byte that moved, here the port's opening at tick 0: the
// pause before the break is part of it.
TEST_F(SendingHalf, CtsLowForAMinuteGivesUpTheBreak) {
    t.line.set_cts(false);
    idle_wait(t.link());
    send(15);
    std::string console = t.console();
    EXPECT_EQ(first(t.line, Event::BreakOn), nullptr);
    // No reason wait either.
    EXPECT_TRUE(console.ends_with("\nCTS stayed low for a minute: no break sent\n")) << console;
    EXPECT_GE(t.clock.now(), 1092u);
    EXPECT_LT(t.clock.now(), 1092u + 30u);
}

TEST_F(SendingHalf, EscDuringTheCtsWaitGivesUpTheBreak) {
    t.line.set_cts(false);
    idle_wait(t.link());
    t.keyboard.press_at(50, 27);
    send(43);
    EXPECT_EQ(first(t.line, Event::BreakOn), nullptr);
    EXPECT_LT(t.clock.now(), 60u);
}

// Raw TCP: no break can cross, but a peer that aborts on its own and asks is still answered.
TEST(SendingHalfWithoutBreak, SkipsTheBreakAndStillAnswersTheRequest) {
    TestRun t;
    t.line.can_break = false;
    t.open_port(500, 3072);
    t.line.deliver_at(40, std::vector<uint8_t>{REASON_REQUEST});
    send_break_and_reason(t.link(), 5, t.ctx.batch.output_ends_whole_file);
    EXPECT_EQ(t.line.count(Event::BreakOn), 0);
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>{5});
}

// The asking side waits 4 s for the answer (72 ticks): a reason held longer comes too late.
TEST_F(SendingHalf, AReasonThatCannotLeaveGivesUpWhenTheAskingSideStopsWaiting) {
    peer_asks();
    uint32_t asked = 0;
    t.line.on_break = [&, inner = t.line.on_break](FakeLine& line, bool on) {
        inner(line, on);
        if (on) return;
        line.output_held = true;
        asked = line.tick();
    };
    send(18);
    EXPECT_TRUE(t.line.sent.empty());
    EXPECT_GE(t.clock.now(), asked + 72u);
    EXPECT_LT(t.clock.now(), asked + 72u + 10u);
}

class ReceivingHalf : public ::testing::Test {
  protected:
    ReceivingHalf() : peer(t.line) { t.open_port(31000, 500); }
    TestRun t;
    test::ScriptedReceiver peer;  // answers REASON_REQUEST with `reason`
};

TEST_F(ReceivingHalf, AsksForTheReasonAndTakesItAsTheCode) {
    peer.reason = 15;
    EXPECT_EQ(receive_break_reason(t.link()), 15);
    EXPECT_EQ(t.console(), "\nBreak received from sender\nWaiting for reason\n");
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>{REASON_REQUEST});
    EXPECT_TRUE(t.line.rts);
}

// Bytes of the interrupted file are still in the ring: the reason must be the peer's answer.
TEST_F(ReceivingHalf, StaleDataInTheRingIsDiscardedBeforeTheRequest) {
    peer.reason = 43;
    t.line.deliver(std::vector<uint8_t>{0x00, 'd', 'a', 't', 'a', 0x2A});
    EXPECT_EQ(receive_break_reason(t.link()), 43);
}

TEST_F(ReceivingHalf, FileDataStillQueuedForThePeerIsDropped) {
    peer.reason = 28;
    t.line.output_held = true;
    std::vector<uint8_t> data(400, 0x33);
    ASSERT_GE(port_write_block(*t.ctx.port, data.data(), 400), 0);
    t.clock.on_tick = [this](uint32_t) { t.line.output_held = false; };
    EXPECT_EQ(receive_break_reason(t.link()), 28);
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>{REASON_REQUEST});
}

struct ReasonCase {
    const char* label;
    int answer;  // kSilent: no answer
    bool esc;
    int8_t expected;
};
void PrintTo(const ReasonCase& c, std::ostream* os) {
    *os << c.label;
}

class ReceivingHalfReasons : public ReceivingHalf,
                             public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(ReceivingHalfReasons, TheReasonIsAnEightBitCode) {
    peer.reason = GetParam().answer;
    if (GetParam().esc) t.keyboard.press_at(20, 27);
    EXPECT_EQ(receive_break_reason(t.link()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceivingHalfReasons,
    ::testing::Values(ReasonCase{"Zero", 0, false, 0}, ReasonCase{"FortyTwo", 42, false, 42},
                      ReasonCase{"HighByteIsNegative", 0xF0, false, -16},
                      ReasonCase{"NoAnswerIsTheTimeOut", test::ScriptedReceiver::kSilent, false,
                                 -3},
                      ReasonCase{"EscIs43", test::ScriptedReceiver::kSilent, true, 43}),
    [](const auto& info) { return std::string(info.param.label); });

// What the line brings after our REASON_REQUEST: file data of the interrupted transfer that
// was still on its way (0x7D, 125 as a code) and the peer's one-byte answer, each `delay` ticks
// after the request. The reason is the byte after which the line stays quiet.
struct Arrival {
    uint32_t delay;
    std::vector<uint8_t> bytes;
};
struct TrailCase {
    const char* label;
    std::vector<Arrival> arrivals;
    bool data_every_tick;  // besides: one data byte a tick for ten seconds, never quiet
    int8_t expected;
};
void PrintTo(const TrailCase& c, std::ostream* os) {
    *os << c.label;
}

std::vector<uint8_t> file_data(size_t n) {
    return std::vector<uint8_t>(n, 0x7D);
}
std::vector<uint8_t> data_then(size_t n, uint8_t reason) {
    std::vector<uint8_t> bytes = file_data(n);
    bytes.push_back(reason);
    return bytes;
}

class ReceivingHalfAfterTheRequest : public ::testing::TestWithParam<TrailCase> {
  protected:
    ReceivingHalfAfterTheRequest() {
        t.open_port(31000, 500);
        t.line.peer = [this](FakeLine& line, std::span<const uint8_t> bytes) {
            if (std::find(bytes.begin(), bytes.end(), REASON_REQUEST) == bytes.end()) return;
            request_tick = line.tick();
            for (const Arrival& a : GetParam().arrivals)
                line.deliver_at(request_tick + a.delay, a.bytes);
            streaming = GetParam().data_every_tick;
        };
        t.clock.on_tick = [this](uint32_t tick) {
            if (streaming && tick < request_tick + 182) t.line.deliver({0x7D});
        };
    }
    TestRun t;
    uint32_t request_tick = 0;
    bool streaming = false;
};

TEST_P(ReceivingHalfAfterTheRequest, TheReasonIsTheByteTheLineStaysQuietAfter) {
    EXPECT_EQ(receive_break_reason(t.link()), GetParam().expected);
    EXPECT_EQ(t.console(), "\nBreak received from sender\nWaiting for reason\n");
    // The 4 s for the reason, and the look at the quiet line after it.
    EXPECT_LE(t.clock.now() - request_tick, 72u + 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceivingHalfAfterTheRequest,
    ::testing::Values(
        TrailCase{"DataThenAPauseThenTheReason", {{0, file_data(300)}, {6, {43}}}, false, 43},
        TrailCase{"TheReasonRightBehindTheData", {{0, data_then(300, 43)}}, false, 43},
        // The data stops while the peer makes sure our request was not a byte of data.
        TrailCase{"DataEndsAsThePeerLooksAtItsLine", {{0, file_data(40)}, {2, {28}}}, false, 28},
        TrailCase{"DataArrivingInPiecesBeforeTheReason",
                  {{0, file_data(64)}, {1, file_data(64)}, {2, file_data(64)}, {4, {15}}},
                  false,
                  15},
        TrailCase{"DataThatNeverPausesIsNoReason", {}, true, -3},
        TrailCase{"AReasonLateInTheFourSecondsCounts", {{70, {43}}}, false, 43},
        TrailCase{"AReasonAfterTheFourSecondsDoesNot", {{76, {43}}}, false, -3}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace orva
