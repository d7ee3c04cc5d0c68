// The receiving side of the header exchange, against a scripted sender on a fake line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "exit/ending.h"
#include "platform/ascii_case.h"
#include "protocol/crc32.h"
#include "protocol/header_exchange.h"
#include "protocol/wire.h"
#include "run/file_steps.h"
#include "run/names.h"
#include "support/scripted_sender.h"
#include "support/test_run.h"
#include "wait/stall_guard.h"

namespace orva {
namespace {

using test::FakeLine;
using test::header_for;
using test::raw_header;
using test::ScriptedSender;
using test::TestRun;

// One try of the wait for SYNC lasts this many ticks when nothing arrives; the 37 tries together
// take 37 * 27 = 999.
constexpr uint32_t kSyncTryTicks = 27;

// Each test sets a target, scripts what the sender does and then calls receive(), which runs a
// single header exchange on the fake line. What was sent, printed and timed is checked afterwards.
class ReceiveHeader : public ::testing::Test {
  protected:
    void SetUp() override {
        t.line.flow_controlled = true;
        t.ctx.settings.action = Action::receive;
        t.open_port();
    }
    // The target as the receive loop leaves it before each call.
    void target(const std::string& name) {
        // The name is put in upper case and split into parts and flags. The exchange reads these
        // to decide which parts it still needs from the header, so a test must call this before
        // receive().
        t.ctx.batch.target = upper_ascii(name);
        const SplitName split = split_path(t.ctx.batch.target);
        t.ctx.name_parts = split.parts;
        t.ctx.name_flags = split.flags;
    }
    // The exit status when the exchange ended the run, nullopt when it returned (its result in
    // `result`).
    std::optional<int> receive() {
        // When the exchange ends the run the assignment is not reached, so result stays nullopt
        // and only the exit status tells what happened.
        return t.run([this](RunContext& ctx) { result = receive_next_header(ctx); });
    }
    int sent_count(uint8_t byte) const {
        return static_cast<int>(std::count(t.line.sent.begin(), t.line.sent.end(), byte));
    }
    uint32_t first_tick(FakeLine::Event::Kind kind) const {
        for (const auto& event : t.line.events)
            if (event.kind == kind) return event.tick;
        // This marks the test as failed but lets it go on, so the 0 returned here can cause
        // further failed comparisons that mean nothing.
        ADD_FAILURE() << "no such event";
        return 0;
    }
    size_t occurrences(const std::string& text) {
        const std::string console = t.console();
        size_t count = 0;
        for (size_t at = console.find(text); at != std::string::npos;
             at = console.find(text, at + 1))
            ++count;
        return count;
    }

    TestRun t;
    // The sender works on the line inside t, so t has to be declared first: members are built in
    // this order and destroyed in reverse.
    ScriptedSender sender{t.line};
    std::optional<HeaderResult> result;
};

// The end of the batch is returned to the receive loop after the pause; the normal end that the
// loop hands on closes the port only then.
TEST_F(ReceiveHeader, BatchEndAtOnceIsAnsweredAndReturnedAfterTheThirtySixTickPause) {
    target("");
    sender.start();  // an empty batch: BATCH_END in place of SYNC
    EXPECT_EQ(receive(), std::nullopt) << t.console();
    EXPECT_EQ(result, HeaderResult::batch_ended);
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>{BATCH_END});
    EXPECT_TRUE(sender.batch_end_answered);
    const uint32_t answered = first_tick(FakeLine::Event::Data);
    // The pause is measured from the answer on the line and not from the start of the test, since
    // the answer is what the peer waits for.
    EXPECT_GE(t.clock.now(), answered + 36);
    EXPECT_TRUE(t.line.is_open);
    EXPECT_EQ(t.console(), "Waiting for header  ");

    // The exchange itself leaves the port open; the close checked below comes from this call.
    EXPECT_EQ(finish_run(t.ctx, kCodeNormalEnd), 0);
    EXPECT_GE(first_tick(FakeLine::Event::Closed), answered + 36);
    EXPECT_EQ(t.console(), "Waiting for header  N Normal End");
}

// The want_name and want_ext members are what the name parts must hold after the exchange, whether
// they came from the target or from the header.
struct Taken {
    const char* target;
    const char* want_name;
    const char* want_ext;
    friend void PrintTo(const Taken& p, std::ostream* os) { *os << p.target; }
};

class HeaderTaken : public ReceiveHeader, public ::testing::WithParamInterface<Taken> {};

// The target's own parts win, each on its own; the size and the count are always the header's.
TEST_P(HeaderTaken, FillsOnlyWhatTheTargetLacks) {
    // The header always announces NOTES.TXT. The target "D:\TEMP\FILE" has a name and no
    // extension, so FILE is kept and .TXT is taken; "C:\IN\" has neither, so both come from the
    // header.
    target(GetParam().target);
    sender.add_raw(header_for("NOTES", ".TXT", 123456, 7));
    sender.start();
    ASSERT_EQ(receive(), std::nullopt) << t.console();
    EXPECT_EQ(result, HeaderResult::file_announced);

    EXPECT_EQ(t.ctx.name_parts.name_part, GetParam().want_name);
    EXPECT_EQ(t.ctx.name_parts.ext_part, GetParam().want_ext);
    EXPECT_TRUE(t.ctx.name_flags.has_name);
    EXPECT_TRUE(t.ctx.name_flags.has_extension);
    // The lengths must fit the final parts, also where a part was filled from the header after the
    // target had been split.
    EXPECT_EQ(t.ctx.name_flags.name_length, std::string(GetParam().want_name).size());
    // The extension's length counts its dot: ".TXT" is 4 and the lone "." of the target "X." is 1.
    // That lone dot counts as an extension, so .TXT does not replace it.
    EXPECT_EQ(t.ctx.name_flags.ext_length, std::string(GetParam().want_ext).size());
    EXPECT_EQ(t.ctx.batch.current_size, 123456u);
    EXPECT_EQ(t.ctx.batch.files_announced, 7);
    EXPECT_EQ(t.line.sent, (std::vector<uint8_t>{SYNC, GO}));
    // The clock has not moved since the start time was taken, so the transfer is timed from the
    // end of the header exchange and not from the wait before it.
    EXPECT_EQ(t.ctx.start_time, t.clock.precise_seconds());
    const std::string console = t.console();
    // The carriage return goes back to the start of the line and the 38 blanks clear what the
    // longer waiting text left there: with "Go" that makes 40 columns.
    const std::string go = "\rGo" + std::string(38, ' ');
    ASSERT_GE(console.size(), go.size());
    EXPECT_EQ(console.substr(console.size() - go.size()), go);
    EXPECT_EQ(console.rfind("Waiting for header  ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Targets, HeaderTaken,
                         ::testing::Values(Taken{"", "NOTES", ".TXT"},
                                           Taken{"OUT.DAT", "OUT", ".DAT"},
                                           Taken{"D:\\TEMP\\FILE", "FILE", ".TXT"},
                                           Taken{"C:\\IN\\", "NOTES", ".TXT"},
                                           Taken{"X.", "X", "."}));

// An extension length of 0 is valid and leaves the part empty, and a size of 0 is announced like
// any other file.
TEST_F(ReceiveHeader, AHeaderWithoutExtensionGivesAnEmptyOne) {
    target("C:\\IN\\");
    sender.add_raw(header_for("README", "", 0, 1));
    sender.start();
    ASSERT_EQ(receive(), std::nullopt) << t.console();
    EXPECT_EQ(t.ctx.name_parts.name_part, "README");
    EXPECT_EQ(t.ctx.name_parts.ext_part, "");
    EXPECT_EQ(t.ctx.name_flags.ext_length, 0);
    EXPECT_EQ(t.ctx.batch.current_size, 0u);
}

TEST_F(ReceiveHeader, LowerCaseCrcTextIsABadHeader) {
    target("");
    const HeaderBytes good = header_for("NOTES", ".TXT", 10, 1);
    auto& file = sender.add_raw(good);
    // The sender plays the bad headers first and then the good one, so one refusal is followed by
    // a success.
    file.bad_headers.push_back(test::with_lower_case_crc(good));
    sender.start();
    ASSERT_EQ(receive(), std::nullopt) << t.console();

    EXPECT_EQ(sender.header_bad_seen, 1);
    // After a refusal the exchange starts again from SYNC; the header is not simply sent a second
    // time.
    EXPECT_EQ(t.line.sent, (std::vector<uint8_t>{SYNC, HEADER_BAD, SYNC, GO}));
    const std::string upper(good.begin() + kHeaderCrcOffset, good.end());
    std::string lower = upper;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    // With a CRC text of digits alone both spellings would be the same, and the test would prove
    // nothing.
    ASSERT_NE(lower, upper) << "the CRC text needs a letter for this case";
    // The first figure is the text as the peer sent it and the second is the CRC calculated here,
    // so a difference in case alone shows up in the message.
    EXPECT_EQ(occurrences("\r CRC bad read " + lower + " calc " + upper + " "), 1u) << t.console();
    EXPECT_EQ(occurrences("Waiting for header  "), 2u);
}

// The received CRC text is the peer's: control characters in it never reach the terminal.
TEST_F(ReceiveHeader, ABadHeadersCrcTextIsShownWithoutControlCharacters) {
    target("");
    const HeaderBytes good = header_for("NOTES", ".TXT", 10, 1);
    HeaderBytes bad = good;
    bad[kHeaderCrcOffset] = 0x1B;
    bad[kHeaderCrcOffset + 1] = 0x00;
    sender.add_raw(good).bad_headers.push_back(bad);
    sender.start();
    ASSERT_EQ(receive(), std::nullopt) << t.console();
    // Each of the two control bytes is shown as one question mark, the zero byte included, so the
    // text keeps its length and does not end early.
    const std::string shown = "??" + std::string(good.begin() + kHeaderCrcOffset + 2, good.end());
    EXPECT_EQ(occurrences("\r CRC bad read " + shown + " calc "), 1u) << t.console();
    EXPECT_EQ(t.console().find('\x1b'), std::string::npos);
}

// Any single changed byte, in the fields or in the CRC text, is refused; the next attempt is taken.
TEST_F(ReceiveHeader, EverySingleChangedByteIsRefused) {
    for (size_t offset = 0; offset < kHeaderSize; ++offset) {
        // Every offset gets a run, a line and a sender of its own, so the counts of 1 below belong
        // to that offset alone.
        TestRun run;
        run.line.flow_controlled = true;
        run.open_port();
        ScriptedSender peer(run.line);
        const SplitName split = split_file_name("");
        run.ctx.name_parts = split.parts;
        run.ctx.name_flags = split.flags;
        const HeaderBytes good = header_for("NOTES", ".TXT", 10, 1);
        HeaderBytes changed = good;
        // Flipping the lowest bit always gives a different byte, so no offset is tested with an
        // unchanged header by accident.
        changed[offset] = static_cast<uint8_t>(changed[offset] ^ 0x01);
        peer.add_raw(good).bad_headers.push_back(changed);
        peer.start();
        ASSERT_EQ(run.run([](RunContext& c) { (void)receive_next_header(c); }), std::nullopt)
            << offset << run.console();
        EXPECT_EQ(peer.header_bad_seen, 1) << offset;
        EXPECT_EQ(peer.go_seen, 1) << offset;
    }
}

// Ten refusals are still allowed. Together with the next test this fixes the limit: the tenth bad
// header is followed by another attempt, the eleventh ends the run.
TEST_F(ReceiveHeader, TenBadHeadersThenAGoodOneIsAccepted) {
    target("");
    const HeaderBytes good = header_for("NOTES", ".TXT", 99, 2);
    auto& file = sender.add_raw(good);
    HeaderBytes bad = good;
    bad[kHeaderCrcOffset] ^= 0x01;
    file.bad_headers.assign(10, bad);
    sender.start();
    ASSERT_EQ(receive(), std::nullopt) << t.console();
    EXPECT_EQ(sent_count(HEADER_BAD), 10);
    EXPECT_EQ(sent_count(GO), 1);
    EXPECT_EQ(t.ctx.batch.current_size, 99u);
    EXPECT_EQ(occurrences(" CRC bad read "), 10u);
}

TEST_F(ReceiveHeader, TheEleventhBadHeaderEndsTheRunWithCode28) {
    target("");
    const HeaderBytes good = header_for("NOTES", ".TXT", 99, 2);
    auto& file = sender.add_raw(good);
    HeaderBytes bad = good;
    bad[3] ^= 0x20;
    file.bad_headers.assign(11, bad);
    sender.start();
    EXPECT_EQ(receive(), 1);
    // The eleventh bad header is also answered with HEADER_BAD before the run ends.
    EXPECT_EQ(sent_count(HEADER_BAD), 11);
    EXPECT_EQ(sent_count(GO), 0);
    EXPECT_EQ(occurrences(" CRC bad read "), 11u);
    EXPECT_EQ(occurrences("Error during transfer"), 1u) << t.console();
    // The code also reaches the peer, which can then name the cause on its own side.
    EXPECT_EQ(sender.reason, 28);
}

// Stray bytes are ordinary other bytes in the SYNC wait: never statuses, and each uses a try.
TEST_F(ReceiveHeader, StrayBytesUseUpTriesAndAreNeverTakenForStatuses) {
    target("");
    std::vector<uint8_t> stray;
    // The bytes cycle through 0xFD, 0xFE and 0xFF. 36 of them use 36 of the 37 tries, which leaves
    // the last one for the SYNC that the sender adds behind them.
    for (int i = 0; i < 36; ++i) stray.push_back(static_cast<uint8_t>(0xFD + i % 3));
    t.line.deliver(stray);
    sender.add_raw(header_for("NOTES", ".TXT", 5, 1));
    sender.start();
    ASSERT_EQ(receive(), std::nullopt) << t.console();
    EXPECT_EQ(t.line.sent, (std::vector<uint8_t>{SYNC, GO}));
    // A single try that ran its full length would already bring the clock to 27 ticks.
    EXPECT_LT(t.clock.now(), kSyncTryTicks) << "stray bytes arriving at once cost no waiting";
}

TEST_F(ReceiveHeader, ThirtySevenStrayBytesUseUpEveryTry) {
    target("");
    std::vector<uint8_t> stray;
    // One more byte than in the test above uses the last try, so the SYNC waiting behind the stray
    // bytes is never answered.
    for (int i = 0; i < 37; ++i) stray.push_back(static_cast<uint8_t>(0xFD + i % 3));
    t.line.deliver(stray);
    sender.add_raw(header_for("NOTES", ".TXT", 5, 1));
    sender.start();
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(sent_count(SYNC), 0);
    EXPECT_EQ(occurrences("Error starting header"), 1u) << t.console();
}

TEST_F(ReceiveHeader, NoSenderEndsWithCode9AfterThirtySevenTries) {
    target("");
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(occurrences("Error starting header"), 1u) << t.console();
    // The ending's break goes out 18 ticks after the last of the 37 waits of 27 ticks.
    const uint32_t broke = first_tick(FakeLine::Event::BreakOn);
    // The lower bound is 37 * 27 + 18 = 1017 ticks. The upper one, 37 * 28 + 18 + 2 = 1056, allows
    // each wait one tick more for where it starts within a tick.
    EXPECT_GE(broke, 37 * kSyncTryTicks + 18);
    EXPECT_LE(broke, 37 * (kSyncTryTicks + 1) + 18 + 2);
}

TEST_F(ReceiveHeader, EscInTheSyncWaitEndsWithCode43) {
    target("");
    // Tick 100 falls within the fourth try, so the key is seen in the middle of the wait and not
    // only at its start.
    t.keyboard.press_at(100, kEscKey);
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(occurrences("ESC key pressed Break sent"), 1u) << t.console();
    EXPECT_GE(first_tick(FakeLine::Event::BreakOn), 100u);
}

// The wait for the 30 bytes: a sender that falls silent, or ESC, no longer keeps us for ever.
class HeaderBytesWait : public ReceiveHeader {
  protected:
    // SYNC arrives; our answer brings `first` header bytes, and `more` bytes come at `more_at`.
    void sender_falls_silent(size_t first, size_t more = 0, uint32_t more_at = 0) {
        const HeaderBytes header = header_for("NOTES", ".TXT", 5, 1);
        // The header is captured by copy because the callback runs after this function has
        // returned. The answered flag makes it reply to the first SYNC only, so later output
        // cannot bring the bytes a second time.
        t.line.peer = [=, answered = false](FakeLine& line,
                                            std::span<const uint8_t> bytes) mutable {
            if (answered || bytes.empty() || bytes[0] != SYNC) return;
            answered = true;
            line.deliver(std::span<const uint8_t>(header.data(), first));
            if (more)
                line.deliver_at(more_at, std::span<const uint8_t>(header.data() + first, more));
        };
        t.line.deliver({SYNC});
    }
};

TEST_F(HeaderBytesWait, SixtySecondsWithoutAByteEndWithCode8) {
    target("");
    sender_falls_silent(10);
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(occurrences("Timed out"), 1u) << t.console();
    const uint32_t broke = first_tick(FakeLine::Event::BreakOn);
    // The silence starts with the ten bytes near tick 0. The break follows 18 ticks after the
    // stall limit, and the upper bound leaves 3 ticks of slack.
    EXPECT_GE(broke, kStallTicks + 18);
    EXPECT_LE(broke, kStallTicks + 18 + 3);
}

TEST_F(HeaderBytesWait, ABytePartWayRestartsTheSixtySeconds) {
    target("");
    // 15 of the 30 bytes arrive, the last five at tick 1000. The limit counts from those, so a
    // single deadline set at the start of the header would end the run too early for this test.
    sender_falls_silent(10, 5, 1000);
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(occurrences("Timed out"), 1u) << t.console();
    EXPECT_GE(first_tick(FakeLine::Event::BreakOn), 1000 + kStallTicks + 18);
}

TEST_F(HeaderBytesWait, EscIsWatched) {
    target("");
    sender_falls_silent(10);
    t.keyboard.press_at(200, kEscKey);
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(occurrences("ESC key pressed Break sent"), 1u) << t.console();
    // The run must end soon after the key at tick 200; waiting for the stall limit first would
    // break this bound.
    EXPECT_LT(first_tick(FakeLine::Event::BreakOn), 200u + 18 + 3);
}

TEST_F(HeaderBytesWait, ABreakEndsTheWaitWithThePeersReason) {
    target("");
    sender_falls_silent(10);
    t.line.deliver_break(50);
    // The aborting sender answers REASON_REQUEST with its code.
    auto peer = t.line.peer;
    t.line.peer = [peer](FakeLine& line, std::span<const uint8_t> bytes) {
        // 43 is the code for ESC, so the text about the ESC key expected below comes from the
        // peer's reason; no key is pressed in this test.
        if (!bytes.empty() && bytes[0] == REASON_REQUEST) line.deliver({43});
        peer(line, bytes);
    };
    EXPECT_EQ(receive(), 1);
    const std::string console = t.console();
    EXPECT_NE(console.find("Break received from sender"), std::string::npos) << console;
    EXPECT_NE(console.find("ESC key pressed Break sent"), std::string::npos) << console;
    EXPECT_EQ(t.line.count(FakeLine::Event::BreakOn), 0) << "a side that got a break sends none";
}

// The lengths are given apart from the fields, so a row can describe a header that no proper
// sender would build.
struct Hostile {
    const char* what;
    uint8_t name_length;
    uint8_t ext_length;
    std::string name_field;
    std::string ext_field;
    friend void PrintTo(const Hostile& h, std::ostream* os) { *os << h.what; }
};

class HostileName : public ReceiveHeader, public ::testing::WithParamInterface<Hostile> {};

// A peer's name that would be used and is no plain name ends the run with code 14, told to the
// peer, before GO and before anything is taken from the header.
TEST_P(HostileName, EndsWithCode14AnnouncedAndTakesNothing) {
    // A target that is only a directory lacks both parts, so the peer's name would have to be used
    // and is therefore checked.
    target("C:\\IN\\");
    const Hostile& p = GetParam();
    sender.add_raw(raw_header(p.name_length, p.ext_length, p.name_field, p.ext_field, 5, 1));
    sender.start();
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(sent_count(GO), 0);
    EXPECT_EQ(occurrences("Error creating file"), 1u) << t.console();
    EXPECT_EQ(sender.reason, 14);
    // Both parts are still empty, so the name is checked before either part is copied from the
    // header.
    EXPECT_EQ(t.ctx.name_parts.name_part, "");
    EXPECT_EQ(t.ctx.name_parts.ext_part, "");
}

// The control row splits its literal because "\x01B" would be read as one longer escape, and the
// row with a zero inside passes its length because a plain literal would stop at the zero. The
// last two rows show that a good name does not make up for a bad extension.
INSTANTIATE_TEST_SUITE_P(
    Names, HostileName,
    ::testing::Values(Hostile{"parent", 4, 0, "../X", ""}, Hostile{"slash", 3, 0, "A/B", ""},
                      Hostile{"backslash", 3, 0, "A\\B", ""}, Hostile{"colon", 3, 0, "C:X", ""},
                      Hostile{"control", 3, 0,
                              "A\x01"
                              "B",
                              ""},
                      Hostile{"dotdot", 2, 0, "..", ""}, Hostile{"dot", 1, 0, ".", ""},
                      Hostile{"name9", 9, 0, "ABCDEFGHI", ""},
                      Hostile{"nul_inside", 3, 0, std::string("A\0B", 3), ""},
                      Hostile{"ext_slash", 1, 4, "A", ".X/Y"}, Hostile{"ext5", 1, 5, "A", ".ABCD"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ReceiveHeader, AHostileNameThatIsNotUsedDoesNoHarm) {
    // The target has both parts of its own, so the peer's "../X" is never needed and does not end
    // the run. The size is still taken from the same header.
    target("OUT.DAT");
    sender.add_raw(raw_header(4, 0, "../X", "", 5, 1));
    sender.start();
    ASSERT_EQ(receive(), std::nullopt) << t.console();
    EXPECT_EQ(t.ctx.name_parts.name_part, "OUT");
    EXPECT_EQ(t.ctx.name_parts.ext_part, ".DAT");
    EXPECT_EQ(t.ctx.batch.current_size, 5u);
}

}  // namespace
}  // namespace orva
