// The sending side's batch: files in order, the refusals before a header, and the end of batch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>

#include "line/serial_port.h"
#include "protocol/wire.h"
#include "run/send_loop.h"
#include "support/scratch_dir.h"
#include "support/scripted_receiver.h"
#include "support/test_run.h"
#include "wait/stall_guard.h"

namespace orva {
namespace {

using test::ScratchDir;
using test::ScriptedReceiver;
using test::TestRun;

// The sender prints paths in upper case, so expected texts built from host paths pass through
// here. The cast matters because toupper is undefined for negative char values.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class SendLoop : public ::testing::Test {
  protected:
    SendLoop() : receiver(t.line) {
        t.ctx.settings.block_size = 1024;
        t.ctx.port_setup.rate_div10 = 5760;
        t.ctx.batch.ring_size_text = "  3072";
        t.open_port(500, 3 * 1024);
    }
    void list(std::initializer_list<std::string> names) {
        t.ctx.files.entry_count = 0;
        for (const auto& name : names) t.ctx.files.entries[t.ctx.files.entry_count++] = name;
    }
    std::optional<int> send() { return t.run_to_end(send_loop); }
    std::string console() { return t.console(); }
    bool says(const std::string& text) { return console().find(text) != std::string::npos; }

    TestRun t;
    ScriptedReceiver receiver;
    ScratchDir dir;
};

TEST_F(SendLoop, SendsEveryFileInOrderThenEndsTheBatchOnce) {
    std::string text(5760, 'x');
    std::string binary;
    // Covers every byte value, including those that equal protocol bytes, and at a block size of
    // 1024 gives two full blocks and a last one of 952 bytes.
    for (int i = 0; i < 3000; ++i) binary += static_cast<char>(i % 256);
    list({dir.write("one.txt", text), dir.write("Empty", ""), dir.write("bin.dat", binary)});
    EXPECT_EQ(send(), 0) << console();
    ASSERT_EQ(receiver.files.size(), 3u);
    EXPECT_EQ(std::string(receiver.files[0].begin(), receiver.files[0].end()), text);
    EXPECT_TRUE(receiver.files[1].empty());
    EXPECT_EQ(std::string(receiver.files[2].begin(), receiver.files[2].end()), binary);
    EXPECT_EQ(receiver.batch_ends, 1);
    EXPECT_EQ(receiver.headers[1][0], 5);  // EMPTY, no extension
    EXPECT_EQ(receiver.headers[1][1], 0);
    EXPECT_EQ(receiver.headers[2][21], 3);  // the batch's file count
    EXPECT_EQ(console().substr(0, 13), "No files = 3\n");
    EXPECT_TRUE(says("\rSending " + upper(dir.at("one.txt")) +
                     " 1 of 3 \nSize 5760 Est.time 0.017 SB=  3072\n"))
        << console();
    // An empty file goes through the same steps as the others, and its estimate is 0.001 rather
    // than zero.
    EXPECT_TRUE(says("\rSending " + upper(dir.at("Empty")) +
                     " 2 of 3 \nSize 0 Est.time 0.001 SB=  3072\n"));
    EXPECT_TRUE(says("\nSending end     N Normal End")) << console();
    EXPECT_FALSE(t.ctx.batch.file.is_open());
}

// The header carries 8.3 in upper case: a name it cuts is announced as it will arrive, right
// after its Sending line; one it only upper-cases is not.
TEST_F(SendLoop, ANameTheHeaderCutsIsShownAsItIsSent) {
    const std::string long_name = dir.write("this_is_a_very_long_file_name.data", "long");
    const std::string short_name = dir.write("Short.txt", "short");
    const std::string html = dir.write("index.html", "<p>");
    list({long_name, short_name, html});
    EXPECT_EQ(send(), 0) << console();
    ASSERT_EQ(receiver.headers.size(), 3u);
    EXPECT_EQ(std::string(receiver.headers[0].begin() + 2, receiver.headers[0].begin() + 10),
              "THIS_IS_");
    EXPECT_TRUE(says("\rSending " + upper(long_name) +
                     " 1 of 3 \nSize 4 Est.time 0.001 SB=  3072\nsent as THIS_IS_.DAT\n"))
        << console();
    EXPECT_TRUE(
        says("\rSending " + upper(short_name) + " 2 of 3 \nSize 5 Est.time 0.001 SB=  3072\n\r"))
        << console();
    EXPECT_TRUE(says(" 3 of 3 \nSize 3 Est.time 0.001 SB=  3072\nsent as INDEX.HTM\n"))
        << console();
    size_t lines = 0;
    for (size_t at = 0; (at = console().find("sent as", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 2u) << console();
}

// Beyond ASCII a name goes out in the DOS code page, cut to 8.3 by its characters there; its
// ASCII letters are upper-cased, the others left as they are.
TEST_F(SendLoop, ANameBeyondAsciiGoesOutInTheDosCodePage) {
    struct Case {
        std::string file;
        std::string name;  // the header's name field, up to its zero
        std::string ext;
    } cases[] = {
        {"CAF\u00C9.TXT", "CAF\x90", ".TXT"},
        {"caf\u00E9.txt", "CAF\x82", ".TXT"},
        {"\u00DCber_gr\u00F6\u00DFe.\u00A2\u00A3\u00A5\u00BD",
         "\x9A"
         "BER_GR\x94",
         ".\x9B\x9C\x9D"},
        {"\u00DF\u00A0", "\xE1\xFF", ""},
        {"plain.txt", "PLAIN", ".TXT"},
    };
    t.ctx.files.entry_count = 0;
    for (const auto& c : cases)
        t.ctx.files.entries[t.ctx.files.entry_count++] = dir.write(c.file, c.file);
    ASSERT_EQ(send(), 0) << console();
    ASSERT_EQ(receiver.headers.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.file);
        const HeaderBytes& h = receiver.headers[i];
        EXPECT_EQ(h[0], c.name.size());
        EXPECT_EQ(h[1], c.ext.size());
        EXPECT_EQ(std::string(h.begin() + 2, h.begin() + 2 + c.name.size()), c.name);
        EXPECT_EQ(h[2 + c.name.size()], 0);
        EXPECT_EQ(std::string(h.begin() + 11, h.begin() + 11 + c.ext.size()), c.ext);
        EXPECT_EQ(h[11 + c.ext.size()], 0);
        EXPECT_EQ(std::string(receiver.files[i].begin(), receiver.files[i].end()), c.file);
    }
}

// A name the code page cannot carry never reaches the line: the run is refused before the port
// opens (read_command_line); this is the loop's own guard for a list it is handed.
TEST_F(SendLoop, ANameTheDosCodePageLacksEndsWithCode4BeforeItsHeader) {
    list({dir.write("a.txt", "a"), dir.write("\u20AC.txt", "euro")});
    EXPECT_EQ(send(), 1);
    EXPECT_EQ(receiver.headers.size(), 1u) << "only the file before it was announced";
    EXPECT_TRUE(says("U+20AC")) << console();
}

// A name with control bytes (from a list file: ^Z, ESC, a C1 CSI) is shown escaped on the
// console and in the log, in the cause line too.
TEST_F(SendLoop, ControlBytesInAMissingNameAreShownEscaped) {
    receiver.reason = ScriptedReceiver::kSilent;
    const std::string log_path = dir.at("send.log");
    t.ctx.settings.log_state = LogState::named;
    t.ctx.settings.log.adopt(std::fopen(log_path.c_str(), "a"));
    ASSERT_TRUE(t.ctx.settings.log.is_open());
    const std::string missing = dir.at(
        "x\x1a\x1b\x9b"
        "2J");
    list({missing});
    EXPECT_EQ(send(), 1);
    const std::string shown = upper(dir.at("X")) + "\\x1A\\x1B\\x9B2J";
    EXPECT_TRUE(says("File not found             \n" + shown + ": No such file or directory\n"))
        << console();
    EXPECT_EQ(console().find_first_of("\x1a\x1b\x9b"), std::string::npos) << console();
    t.ctx.settings.log.close();
    const std::string log = test::read_whole_file(log_path);
    EXPECT_NE(log.find("\nFile not found " + shown), std::string::npos) << log;
    EXPECT_EQ(log.find_first_of("\x1a\x1b\x9b"), std::string::npos) << log;
}

TEST_F(SendLoop, AnEmptyListSendsOnlyBatchEnd) {
    list({});
    EXPECT_EQ(send(), 0);
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>{BATCH_END});
    EXPECT_EQ(console(), "No files = 0\n\nSending end     N Normal End");
}

// Once BATCH_END is answered the batch is handed back as it ended; the ending (the result
// text, the port's close) is the caller's.
TEST_F(SendLoop, ReturnsTheSentBatchOnceBatchEndIsAnswered) {
    list({dir.write("one.txt", "abc")});
    std::optional<RunOutcome> outcome;
    EXPECT_EQ(t.run([&](RunContext& ctx) { outcome = send_loop(ctx); }), std::nullopt) << console();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, 0);
    EXPECT_EQ(outcome->ended_by, EndedBy::batch_sent);
    EXPECT_EQ(receiver.batch_ends, 1);
    EXPECT_EQ(receiver.files.size(), 1u);
    EXPECT_TRUE(t.line.is_open);
    EXPECT_TRUE(console().ends_with("\nSending end     ")) << console();
    EXPECT_FALSE(t.ctx.batch.file.is_open());
}

TEST_F(SendLoop, AFileThatCannotBeOpenedEndsWithCode4AfterTheFilesBeforeIt) {
    receiver.reason = ScriptedReceiver::kSilent;
    list({dir.write("a.txt", "abc"), dir.at("missing.txt"), dir.write("c.txt", "c")});
    EXPECT_EQ(send(), 1);
    EXPECT_EQ(receiver.files.size(), 1u);
    EXPECT_TRUE(says("File not found")) << console();
    // Only a.txt was synchronised: the second file fails to open before its SYNC is sent, and
    // c.txt is never reached.
    EXPECT_EQ(receiver.syncs, 1);
}

// --- Names that are there but are no regular file: refused before the port opens.

struct IrregularCase {
    const char* label;
    std::function<std::string(const ScratchDir&)> make;  // its path
    const char* at_open;                                 // the cause when it is opened
};
void PrintTo(const IrregularCase& c, std::ostream* os) {
    *os << c.label;
}

std::string make_fifo(const ScratchDir& dir) {
    const std::string path = dir.at("pipe");
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
}

class SendLoopIrregular : public SendLoop, public ::testing::WithParamInterface<IrregularCase> {};

TEST_P(SendLoopIrregular, IsRefusedWhereverItIsInTheList) {
    const std::string path = GetParam().make(dir);
    list({dir.write("first.txt", "first"), path});
    EXPECT_EQ(t.run(refuse_irregular_files), 1);
    EXPECT_TRUE(says("File not found             \n" + path + ": not a regular file\n"))
        << console();
    EXPECT_EQ(receiver.syncs, 0);
}

// A name replaced after that check is refused when it is opened, and the open does not wait
// for a FIFO's writer.
TEST_P(SendLoopIrregular, IsRefusedWhenOpenedWithoutWaiting) {
    const std::string path = GetParam().make(dir);
    list({path});
    auto run = std::async(std::launch::async, [&] { return send(); });
    if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the open waits";
        ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // lets it go
    }
    EXPECT_EQ(run.get(), 1);
    EXPECT_TRUE(
        says("File not found             \n" + upper(path) + ": " + GetParam().at_open + "\n"))
        << console();
    EXPECT_EQ(receiver.syncs, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SendLoopIrregular,
    ::testing::Values(IrregularCase{"Fifo", make_fifo, "not a regular file"},
                      IrregularCase{"Directory",
                                    [](const ScratchDir& dir) { return dir.make_dir("sub"); },
                                    "Is a directory"},
                      IrregularCase{"CharacterDevice",
                                    [](const ScratchDir&) { return std::string("/dev/null"); },
                                    "not a regular file"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SendLoop, AMissingNameIsLeftToTheBatch) {
    list({dir.write("first.txt", "first"), dir.at("missing.txt"), "Q:\\DATA.ZIP"});
    EXPECT_EQ(t.run(refuse_irregular_files), std::nullopt) << console();
    EXPECT_EQ(console(), "");
}

TEST_F(SendLoop, AnUnmappedDriveLetterIsAFileNotFound) {
    list({"Q:\\DATA.ZIP"});
    EXPECT_EQ(send(), 1);
    EXPECT_TRUE(says("File not found")) << console();
    // The refusal comes before the line is used at all.
    EXPECT_EQ(receiver.syncs, 0);
}

// The header's size field has 32 bits: such a file would be announced with a wrong size.
TEST_F(SendLoop, AFileOf4GiBOrMoreIsRefusedBeforeItsHeader) {
    std::string small = dir.write("small.txt", "small");
    std::string huge = dir.write("huge.bin", "");
    // This is 2^32, one more than the field can hold; its low 32 bits are zero, so the file would
    // be announced as empty.
    ASSERT_EQ(::truncate(huge.c_str(), 4294967296LL), 0);  // sparse: no disk space used
    list({small, huge});
    EXPECT_EQ(send(), 1);
    EXPECT_EQ(receiver.headers.size(), 1u);  // only the small file was announced
    EXPECT_EQ(receiver.syncs, 1);
    EXPECT_TRUE(says("File too large to send (4 GiB or more): " + upper(huge))) << console();
    EXPECT_TRUE(says("Error reading from file")) << console();
    EXPECT_TRUE(says("Sending Break")) << console();  // the receiver is told
}

TEST_F(SendLoop, OneByteUnder4GiBIsStillAnnouncedWithItsSize) {
    std::string big = dir.write("big.bin", "");
    ASSERT_EQ(::truncate(big.c_str(), 4294967295LL), 0);
    list({big});
    // Five bad verdicts end the run at the header, so the test can check the announced size
    // without sending 4 GiB.
    receiver.verdicts = {HEADER_BAD, HEADER_BAD, HEADER_BAD, HEADER_BAD, HEADER_BAD};
    EXPECT_EQ(send(), 1);  // refused by the receiver: nothing of it is read
    ASSERT_EQ(receiver.headers.size(), 5u);
    const HeaderBytes& h = receiver.headers[0];
    // The AND is 0xFF only if all four size bytes are 0xFF, which is 4294967295 in either byte
    // order.
    EXPECT_EQ(h[17] & h[18] & h[19] & h[20], 0xFF);
}

TEST_F(SendLoop, EndOfBatchIgnoresOtherBytesAndNeverRepeatsBatchEnd) {
    list({});
    receiver.answer_batch_end = false;
    // None of these is BATCH_END, so the wait must go on until the real answer at tick 400, even
    // past a SYNC or a GO.
    t.line.deliver_at(60, std::vector<uint8_t>{0xFD, 0xFE, 0xFF, SYNC, GO});
    t.line.deliver_at(400, std::vector<uint8_t>{BATCH_END});
    EXPECT_EQ(send(), 0) << console();
    // A single byte after some 400 ticks of waiting: unlike SYNC, BATCH_END is not sent again when
    // no answer comes.
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>{BATCH_END});
    EXPECT_GE(t.clock.now(), 400u);
}

TEST_F(SendLoop, EscDuringTheEndOfBatchWaitEndsWithCode43) {
    list({});
    receiver.answer_batch_end = false;
    t.keyboard.press_at(500, 27);
    EXPECT_EQ(send(), 1);
    EXPECT_TRUE(says("ESC key pressed Break sent")) << console();
}

TEST_F(SendLoop, ABreakDuringTheEndOfBatchWaitEndsWithTheReceiversReason) {
    list({});
    receiver.answer_batch_end = false;
    // What the receiver answers when it is asked why it sent the Break; 13 appears as the File
    // already exist text below.
    receiver.reason = 13;
    t.line.deliver_break(100);
    EXPECT_EQ(send(), 1);
    EXPECT_TRUE(says("Break received from sender")) << console();
    EXPECT_TRUE(says("File already exist")) << console();
}

// The end-of-batch wait is bounded like every other: a receiver that drops its carrier, or
// never answers, ends the run. A peer that keeps sending other bytes is no answer either.
struct EndOfBatchCase {
    const char* label;
    std::function<void(test::FakeLine&)> peer;
    const char* text;
    bool announced;  // the break goes to the peer
};
void PrintTo(const EndOfBatchCase& c, std::ostream* os) {
    *os << c.label;
}

class EndOfBatchBound : public SendLoop, public ::testing::WithParamInterface<EndOfBatchCase> {};

TEST_P(EndOfBatchBound, EndsTheRunWithItsCodeWithinTheStallMinute) {
    list({});
    receiver.answer_batch_end = false;
    t.clock.wait_limit = 20'000;  // an unbounded wait fails here, not after virtual days
    GetParam().peer(t.line);
    EXPECT_EQ(send(), 1);
    EXPECT_TRUE(says(GetParam().text)) << console();
    ASSERT_FALSE(t.line.events.empty());
    const uint32_t batch_end_left = t.line.events.front().tick;
    uint32_t ended = t.clock.now();
    for (const auto& e : t.line.events)
        if (e.kind == test::FakeLine::Event::BreakOn) ended = e.tick;
    EXPECT_EQ(t.line.count(test::FakeLine::Event::BreakOn), GetParam().announced ? 1 : 0);
    // The break follows the stall after its 18-tick pause.
    EXPECT_LE(ended - batch_end_left, kStallTicks + 18 + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndOfBatchBound,
    ::testing::Values(
        EndOfBatchCase{"CarrierLost", [](test::FakeLine& line) { line.set_dcd(false, 100); },
                       "No carrier found", false},
        EndOfBatchCase{"NoAnswer", [](test::FakeLine&) {}, "Timed out", true},
        EndOfBatchCase{"OnlyOtherBytes",
                       [](test::FakeLine& line) {
                           for (uint32_t tick = 50; tick < 3000; tick += 50)
                               line.deliver_at(tick, std::vector<uint8_t>{SYNC, 0x00});
                       },
                       "Timed out", true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace orva
