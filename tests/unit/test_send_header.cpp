// The sending side of the header exchange, against a scripted receiver on a fake line.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "line/serial_port.h"
#include "protocol/header_exchange.h"
#include "protocol/wire.h"
#include "run/file_steps.h"
#include "run/names.h"
#include "support/scripted_receiver.h"
#include "support/test_run.h"
#include "wait/idle_wait.h"

namespace orva {
namespace {

using test::ScriptedReceiver;
using test::TestRun;

size_t count_of(const std::string& text, char c) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

// The constructor fills the context with what a batch would have set by the time a file is
// announced, then opens the port. A test scripts the receiver, calls send() and compares the line,
// the console and the tick clock.
class SendHeader : public ::testing::Test {
  protected:
    SendHeader() : receiver(t.line) {
        const SplitName split = split_file_name("c:\\temp\\data.zip");
        t.ctx.name_parts = split.parts;
        t.ctx.name_flags = split.flags;
        t.ctx.batch.current_size = 123456;
        t.ctx.files.entry_count = 3;
        t.open_port(500, 3 * 15000);
    }
    // Gives nullopt when the announcement returns normally and the exit status when it ends the
    // run, so the tests tell "go on" from "ended" without a flag.
    std::optional<int> send() { return t.run(announce_current_file); }
    // Built from literals rather than from the context, so a mistake in splitting the path shows
    // up: the directory is gone, the letters are upper case, and the extension's length of 4
    // counts its dot.
    HeaderBytes expected_header() const {
        TransferHeader h;
        h.name_length = 4;
        h.ext_length = 4;
        h.name = "DATA";
        h.ext = ".ZIP";
        h.file_size = 123456;
        h.file_count = 3;
        return encode_header(h);
    }

    // Must stay declared before receiver, which the constructor builds on t.line; members are
    // initialised in declaration order.
    TestRun t;
    ScriptedReceiver receiver;
};

TEST_F(SendHeader, AnsweredAtOnceSendsOneSyncAndTheHeaderAndPrintsOnlyACarriageReturn) {
    EXPECT_EQ(send(), std::nullopt);
    const HeaderBytes header = expected_header();
    std::vector<uint8_t> expected{SYNC};
    expected.insert(expected.end(), header.begin(), header.end());
    // Comparing the whole line also rules out a second SYNC or a stray byte around the header.
    EXPECT_EQ(t.line.sent, expected);
    EXPECT_EQ(t.console(), "\r");
}

TEST_F(SendHeader, NoReceiverSends38SyncsWithAMarkEachThenCode9) {
    receiver.answer_sync = false;
    receiver.reason = ScriptedReceiver::kSilent;
    EXPECT_EQ(send(), 1);
    EXPECT_EQ(receiver.syncs, 38);
    std::string console = t.console();
    // The marks are counted only up to the error text. If that text is missing, substr keeps
    // everything and the find check below reports it.
    std::string before_exit = console.substr(0, console.find("Error starting header"));
    EXPECT_EQ(before_exit.substr(0, 38), std::string(38, '@'));
    EXPECT_EQ(count_of(before_exit, '@'), 38u);
    EXPECT_NE(console.find("Error starting header"), std::string::npos) << console;
    // One SYNC every 3 s: 38 tries of 54 ticks.
    EXPECT_GE(t.clock.now(), 38u * 54u);
}

struct VerdictCase {
    const char* label;
    std::deque<int> verdicts;
    // True when the announcement is expected to succeed, false when the run must end with status
    // 1.
    bool returns;
    size_t headers_sent;
    size_t stars;
};
void PrintTo(const VerdictCase& c, std::ostream* os) {
    *os << c.label;
}

// SendHeader is already a Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class SendHeaderVerdicts : public SendHeader, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(SendHeaderVerdicts, FailedAttemptsStartOverAndTheFifthEndsWithCode44) {
    const VerdictCase& c = GetParam();
    receiver.verdicts = c.verdicts;
    std::optional<int> status = send();
    std::string console = t.console();
    if (c.returns) {
        EXPECT_EQ(status, std::nullopt) << console;
    } else {
        EXPECT_EQ(status, 1);
        EXPECT_NE(console.find("CRC header error"), std::string::npos) << console;
    }
    ASSERT_EQ(receiver.headers.size(), c.headers_sent);
    // A failed attempt goes back to the SYNC instead of just repeating the header, so the two
    // counts stay equal.
    EXPECT_EQ(receiver.syncs, static_cast<int>(c.headers_sent));  // one synchronisation each
    for (const HeaderBytes& h : receiver.headers) EXPECT_EQ(h, expected_header());
    // On success the error text is absent, find gives npos and the whole console is counted.
    EXPECT_EQ(count_of(console.substr(0, console.find("CRC header error")), '*'), c.stars);
}

constexpr int kBad = HEADER_BAD;
constexpr int kNone = ScriptedReceiver::kSilent;
// A bad verdict prints no star, while a header left without one costs 14: one silent attempt then
// GO gives 2 headers and 14 stars, five silent ones give 70.
INSTANTIATE_TEST_SUITE_P(
    Table, SendHeaderVerdicts,
    ::testing::Values(VerdictCase{"BadFourTimesThenGo", {kBad, kBad, kBad, kBad, GO}, true, 5, 0},
                      VerdictCase{"BadFiveTimes", {kBad, kBad, kBad, kBad, kBad}, false, 5, 0},
                      VerdictCase{"NoVerdictOnceThenGo", {kNone, GO}, true, 2, 14},
                      VerdictCase{
                          "NeverAVerdict", {kNone, kNone, kNone, kNone, kNone}, false, 5, 5 * 14}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SendHeader, StrayBytesUseUpTriesAndAreNeverTakenForStatuses) {
    // 0xFE and 0xFF would read as ESC or a time-out if a byte were taken for a status.
    receiver.sync_replies = {{0xFD}, {0xFE}, {0xFF}, {SYNC}};
    // These come ahead of the verdict and must be skipped: a single header below shows that none
    // of them started a new attempt.
    receiver.before_verdict = {0xFF, 0xFE, 0xFD, SYNC};
    EXPECT_EQ(send(), std::nullopt) << t.console();
    EXPECT_EQ(receiver.syncs, 4);
    EXPECT_EQ(receiver.headers.size(), 1u);
    // A try used up by a stray byte leaves no '@', unlike one that runs out in silence.
    EXPECT_EQ(t.console(), "\r");
}

// A held line lets SYNCs pile up in the ring; once answered they must not precede the header,
// where the receiver would take them for header bytes.
TEST_F(SendHeader, SyncsStillQueuedWhenTheAnswerComesAreDropped) {
    receiver.answer_sync = false;
    t.line.set_cts(false);
    idle_wait(t.link());
    // Three tries of 54 ticks have run out by about tick 162, hence the three marks; this answer
    // falls in the fourth. CTS rises only at 205, so the earlier SYNCs are still queued when it
    // arrives.
    t.line.deliver_at(200, std::vector<uint8_t>{SYNC});
    t.line.set_cts(true, 205);
    t.line.deliver_at(215, std::vector<uint8_t>{GO});
    EXPECT_EQ(send(), std::nullopt) << t.console();
    const HeaderBytes header = expected_header();
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>(header.begin(), header.end()));
    // A hold of more than about two seconds is explained once, without a code of its own.
    EXPECT_EQ(t.console(), "\nCTS low: the peer is holding transmission\n@@@\r");
}

TEST_F(SendHeader, EscDuringTheSyncWaitEndsWithCode43) {
    receiver.answer_sync = false;
    t.keyboard.press_at(100, 'x');  // other keys change nothing
    t.keyboard.press_at(200, 27);
    EXPECT_EQ(send(), 1);
    EXPECT_NE(t.console().find("ESC key pressed Break sent"), std::string::npos) << t.console();
    // At 54 ticks a try, tick 200 is in the fourth, far from the 2052 ticks that all 38 would
    // take.
    EXPECT_LT(receiver.syncs, 38);
}

TEST_F(SendHeader, BreakFromTheReceiverEndsWithItsReason) {
    receiver.answer_sync = false;
    receiver.reason = 15;  // Not enough disk space
    // Lands early in the second try, so the break has to interrupt the wait for a SYNC.
    t.line.deliver_break(60);
    EXPECT_EQ(send(), 1);
    std::string console = t.console();
    EXPECT_NE(console.find("Break received from sender"), std::string::npos) << console;
    EXPECT_NE(console.find("Not enough disk space"), std::string::npos) << console;
    // The reason is asked for once, and its text is printed beside the break message.
    EXPECT_EQ(receiver.reason_requests, 1);
    EXPECT_TRUE(t.ctx.port_setup.break_received);
}

struct HeldCase {
    const char* label;
    bool press_esc;
    const char* message;
};
void PrintTo(const HeldCase& c, std::ostream* os) {
    *os << c.label;
}

class SendHeaderHeld : public SendHeader, public ::testing::WithParamInterface<HeldCase> {};

// The header sits behind a transmitter held by CTS; the wait used to have no end.
TEST_P(SendHeaderHeld, AHeaderThatCannotLeaveEndsTheRun) {
    receiver.sync_replies = {{SYNC}};
    // The capture copies the old handler before the assignment replaces it. It runs first so that
    // the SYNC is still answered; CTS then drops, leaving the header with no way out.
    t.line.peer = [inner = t.line.peer](test::FakeLine& line, std::span<const uint8_t> bytes) {
        inner(line, bytes);
        if (!bytes.empty() && bytes[0] == SYNC) line.set_cts(false);
    };
    if (GetParam().press_esc) t.keyboard.press_at(300, 27);
    EXPECT_EQ(send(), 1);
    std::string console = t.console();
    EXPECT_NE(console.find(GetParam().message), std::string::npos) << console;
    EXPECT_EQ(receiver.headers.size(), 0u);
    if (!GetParam().press_esc) {
        // At 54 ticks for 3 s, 1092 ticks are about a minute. Esc at tick 300 ends the run sooner,
        // so this lower bound holds only for the stalled case.
        EXPECT_GE(t.clock.now(), 1092u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SendHeaderHeld,
                         ::testing::Values(HeldCase{"Stalled", false, "Timed out"},
                                           HeldCase{"Esc", true, "ESC key pressed Break sent"}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace orva
