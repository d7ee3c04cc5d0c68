// The sending side's data phase: the bytes on the line, the block counts, the completion line,
// and every way the waits end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "line/port_engine.h"
#include "line/serial_port.h"
#include "support/scratch_dir.h"
#include "support/scripted_receiver.h"
#include "support/test_run.h"
#include "transfer/file_sender.h"
#include "wait/stall_guard.h"

namespace orva {
namespace {

using test::ScratchDir;
using test::ScriptedReceiver;
using test::TestRun;

std::string pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return data;
}

std::string format(const char* fmt, unsigned long a, unsigned long b = 0) {
    char text[128];
    std::snprintf(text, sizeof text, fmt, a, b);
    return text;
}

class FileSender : public ::testing::Test {
  public:
    FileSender() : receiver(t.line) {}
    ~FileSender() override {
        if (t.ctx.batch.file.is_open()) ::close(t.ctx.batch.file.fd());
    }
    // Opens a file of `size` pattern bytes as the batch driver leaves it for the data phase.
    void prepare(size_t size, uint16_t block_size) {
        content = pattern(size);
        std::string path = dir.write("FILE.BIN", content);
        t.ctx.settings.block_size = block_size;
        t.ctx.batch.current_name = path;
        t.ctx.batch.current_size = static_cast<uint32_t>(size);
        t.ctx.batch.file.adopt(::open(path.c_str(), O_RDONLY));
        t.ctx.port_setup.rate_div10 = 11520;
        t.open_port(500, static_cast<uint16_t>(3 * block_size));
    }
    std::optional<int> send() { return t.run(send_file_data); }

    TestRun t;
    ScriptedReceiver receiver;
    ScratchDir dir;
    std::string content;
};

struct BlockCase {
    const char* label;
    size_t size;
    uint16_t block_size;
    unsigned total;
};
void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.label;
}

class FileSenderBlocks : public FileSender, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(FileSenderBlocks, SendsTheFileUnchangedAndCountsEveryBlock) {
    const BlockCase& c = GetParam();
    prepare(c.size, c.block_size);
    EXPECT_EQ(send(), std::nullopt) << t.console();
    EXPECT_EQ(std::string(t.line.sent.begin(), t.line.sent.end()), content);
    std::string expected = format("%5lu blocks of %lu read from file \r", 0, c.total);
    for (unsigned block = 1; block <= c.total; ++block) expected += format("%5lu\r", block);
    expected += format("\rCompleted bytes sent %lu time  0.017 cps %7lu \n", c.size, c.size);
    EXPECT_EQ(t.console(), expected);
    EXPECT_TRUE(t.ctx.batch.file.is_open());  // the batch driver closes it
}

INSTANTIATE_TEST_SUITE_P(Table, FileSenderBlocks,
                         ::testing::Values(BlockCase{"Empty", 0, 15000, 0},
                                           BlockCase{"OneByte", 1, 1024, 1},
                                           BlockCase{"ExactlyFourBlocks", 4 * 1024, 1024, 4},
                                           BlockCase{"FourBlocksAndOneByte", 4 * 1024 + 1, 1024, 5},
                                           BlockCase{"TwoBlocksAndAPart", 40000, 15000, 3},
                                           BlockCase{"ManyBlocks", 100 * 1024, 1024, 100}),
                         [](const auto& info) { return std::string(info.param.label); });

struct ElapsedCase {
    const char* label;
    uint32_t release_tick;  // the line takes nothing before this tick
    const char* minutes;
    unsigned long seconds;  // the divisor of the throughput
};
void PrintTo(const ElapsedCase& c, std::ostream* os) {
    *os << c.label;
}

class FileSenderElapsed : public FileSender, public ::testing::WithParamInterface<ElapsedCase> {};

TEST_P(FileSenderElapsed, ShortTransfersCountOneSecondLongerOnesTheirWholeSeconds) {
    const ElapsedCase& c = GetParam();
    prepare(5 * 1024 + 7, 1024);
    t.line.accept_limit = 0;
    t.clock.on_tick = [&](uint32_t tick) {
        if (tick >= c.release_tick) t.line.accept_limit = SIZE_MAX;
    };
    EXPECT_EQ(send(), std::nullopt) << t.console();
    EXPECT_EQ(t.line.sent.size(), content.size());
    std::string console = t.console();
    std::string tail = console.substr(console.rfind('\r', console.size() - 3));
    char expected[128];
    std::snprintf(expected, sizeof expected, "\rCompleted bytes sent %zu time %s cps %7lu \n",
                  content.size(), c.minutes, content.size() / c.seconds);
    EXPECT_EQ(tail, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, FileSenderElapsed,
                         ::testing::Values(ElapsedCase{"UnderOneSecond", 5, " 0.017", 1},
                                           ElapsedCase{"OneSecond", 30, " 0.017",
                                                       1},  // 1.6 s: one whole second
                                           ElapsedCase{"TwoSeconds", 40, " 0.033", 2},  // 2.2 s
                                           ElapsedCase{"FiveSeconds", 100, " 0.083", 5}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(FileSender, AKeyOtherThanEscIsTakenAndChangesNothing) {
    prepare(6 * 1024, 1024);
    t.line.accept_limit = 0;
    t.keyboard.press_at(3, 'q');
    t.clock.on_tick = [&](uint32_t tick) {
        if (tick >= 10) t.line.accept_limit = SIZE_MAX;
    };
    EXPECT_EQ(send(), std::nullopt) << t.console();
    EXPECT_EQ(t.keyboard.taken, 1);
    EXPECT_EQ(t.line.sent.size(), content.size());
}

struct AbortCase {
    const char* label;
    size_t size;
    std::function<void(FileSender&)> fault;  // from tick 10 on, the line moves nothing
    const char* message;
    uint32_t at_least_tick;
};
void PrintTo(const AbortCase& c, std::ostream* os) {
    *os << c.label;
}

class FileSenderAbort : public FileSender, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(FileSenderAbort, EndsTheRunWithTheReasonAndWritesNoCompletionLine) {
    const AbortCase& c = GetParam();
    prepare(c.size, 1024);
    t.line.output_held = true;
    receiver.reason = 43;
    c.fault(*this);
    EXPECT_EQ(send(), 1);
    std::string console = t.console();
    EXPECT_NE(console.find(c.message), std::string::npos) << console;
    EXPECT_EQ(console.find("Completed"), std::string::npos) << console;
    EXPECT_GE(t.clock.now(), c.at_least_tick);
    EXPECT_LT(t.line.sent.size(), content.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileSenderAbort,
    ::testing::Values(
        AbortCase{"CarrierLost", 10 * 1024, [](FileSender& f) { f.t.line.set_dcd(false, 10); },
                  "No carrier found", 10},
        AbortCase{"BreakFromTheReceiver", 10 * 1024,
                  [](FileSender& f) {
                      f.t.line.deliver_break(10);
                      // The request must get out for the receiver to answer it.
                      f.t.clock.on_tick = [&f](uint32_t tick) {
                          if (tick > 10) f.t.line.output_held = false;
                      };
                  },
                  "ESC key pressed Break sent", 10},
        AbortCase{"Esc", 10 * 1024, [](FileSender& f) { f.t.keyboard.press_at(10, 27); },
                  "ESC key pressed Break sent", 10},
        AbortCase{"RingNeverEmptiesForAMinute", 10 * 1024, [](FileSender&) {}, "Timed out", 1092},
        AbortCase{"DrainNeverEndsForAMinute", 100, [](FileSender&) {}, "Timed out", 1092},
        AbortCase{"BreakDuringTheDrain", 100, [](FileSender& f) { f.t.line.deliver_break(10); },
                  "Break received from sender", 10},
        AbortCase{"EscDuringTheDrain", 100, [](FileSender& f) { f.t.keyboard.press_at(10, 27); },
                  "ESC key pressed Break sent", 10}),
    [](const auto& info) { return std::string(info.param.label); });

// The waits for ring space and for the drain are woken when a block's room is free or the ring
// is empty; between wake-ups they look only for the stall guard, so they need not wake at
// every tick.
TEST_F(FileSender, TheRingWaitsDoNotWakeAtEveryTick) {
    prepare(6 * 1024, 1024);
    t.line.accept_limit = 0;
    t.clock.on_tick = [&](uint32_t tick) {
        if (tick >= 10) t.line.accept_limit = SIZE_MAX;
    };
    EXPECT_EQ(send(), std::nullopt) << t.console();
    EXPECT_EQ(t.line.sent.size(), content.size());
    EXPECT_EQ(t.clock.longest_wait_asked, kStallTicks);  // only the stall guard looks
}

// Room freed below the wake level does not wake the wait for a block's room, but the minute
// still runs from the last byte that left. Each pass runs out its ticks; the engine writes at
// every tick, as the I/O thread does, and the line takes 100 bytes at two ticks only.
TEST_F(FileSender, TheStallMinuteRunsFromTheLastByteThatLeftBelowTheWakeLevel) {
    prepare(6 * 1024, 1024);
    constexpr uint32_t kLastByte = 400;
    t.line.output_held = true;
    t.clock.on_tick = [&](uint32_t tick) {
        t.line.output_held = tick != 300 && tick != kLastByte;
        t.line.accept_limit = 100;
    };
    t.clock.long_waits_run_out = true;
    t.clock.wakes = [&] { return t.ctx.port->engine->service(); };
    EXPECT_EQ(send(), 1);
    EXPECT_NE(t.console().find("Timed out"), std::string::npos) << t.console();
    EXPECT_EQ(t.line.sent.size(), 200u);
    uint32_t broke = 0;
    for (const auto& e : t.line.events)
        if (e.kind == test::FakeLine::Event::BreakOn && broke == 0) broke = e.tick;
    EXPECT_GE(broke, kLastByte + kStallTicks + 18);
    EXPECT_LE(broke, kLastByte + kStallTicks + 18 + 2);
}

TEST_F(FileSender, CarrierIsNotWatchedDuringTheDrain) {
    prepare(100, 1024);
    t.line.accept_limit = 0;
    t.line.set_dcd(false, 5);
    t.clock.on_tick = [&](uint32_t tick) {
        if (tick >= 20) t.line.accept_limit = SIZE_MAX;
    };
    EXPECT_EQ(send(), std::nullopt) << t.console();
    EXPECT_EQ(t.line.sent.size(), 100u);
}

TEST_F(FileSender, AFailingReadEndsWithCode18) {
    prepare(3000, 1024);
    ::close(t.ctx.batch.file.fd());
    t.ctx.batch.file.adopt(::open(dir.path().c_str(), O_RDONLY));  // read(2) gives EISDIR
    EXPECT_EQ(send(), 1);
    EXPECT_NE(t.console().find("Error reading from file"), std::string::npos) << t.console();
}

}  // namespace
}  // namespace orva
