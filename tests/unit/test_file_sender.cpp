// The sending side's data phase: the bytes on the line, the block counts, the completion line,
// and every way the waits end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <regex>
#include <string>

#include "line/port_engine.h"
#include "line/serial_port.h"
#include "run/file_steps.h"
#include "support/scratch_dir.h"
#include "support/scripted_receiver.h"
#include "support/terminal_screen.h"
#include "support/test_run.h"
#include "transfer/file_sender.h"
#include "wait/stall_guard.h"

namespace orva {
namespace {

using test::ScratchDir;
using test::ScriptedReceiver;
using test::TestRun;

// The i / 251 term keeps the pattern from repeating every 256 bytes. Byte 0 is 0, while byte 1024
// is 0 + 4 = 4, so swapped or repeated 1024-byte blocks show up in a comparison.
std::string pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return data;
}

// A format with a single conversion leaves `b` unused, which printf allows. Both values are
// unsigned long, so formats must use %lu.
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
        t.ctx.batch.local_path = path;
        t.ctx.batch.current_size = static_cast<uint32_t>(size);
        t.ctx.batch.file.adopt(::open(path.c_str(), O_RDONLY));
        t.ctx.port_setup.rate_div10 = 11520;
        t.open_port(500, static_cast<uint16_t>(3 * block_size));
    }
    std::optional<int> send() { return t.run(send_current_file); }

    // Must be declared before `receiver`, whose constructor is given t.line.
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
    // The line took every byte at once: the time is what 11520 chars/s need for them.
    char completed[128];
    std::snprintf(completed, sizeof completed, "\rCompleted bytes sent %zu time %6.3f cps %7lu \n",
                  c.size, static_cast<double>(c.size) / 11520 / 60, c.size ? 11520ul : 0ul);
    expected += completed;
    EXPECT_EQ(t.console(), expected);
    EXPECT_TRUE(t.ctx.batch.file.is_open());  // the batch driver closes it
}

// `total` is the size divided by the block size, rounded up: 40000 bytes in blocks of 15000 are
// two full blocks and one of 10000, so 3.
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
    unsigned long cps;
};
void PrintTo(const ElapsedCase& c, std::ostream* os) {
    *os << c.label;
}

class FileSenderElapsed : public FileSender, public ::testing::WithParamInterface<ElapsedCase> {};

// 5127 bytes need 0.445 s at 11520 chars/s. Longer transfers show the ticks they took, each
// 1/18.2 s, not whole seconds of the calendar.
TEST_P(FileSenderElapsed, TheTimeIsTheClocksToItsTickAndNeverLessThanTheLinesOwn) {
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
                  content.size(), c.minutes, c.cps);
    EXPECT_EQ(tail, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileSenderElapsed,
    ::testing::Values(ElapsedCase{"FasterThanTheLine", 5, " 0.007", 11520},  // 0.27 s
                      ElapsedCase{"UnderTwoSeconds", 30, " 0.027", 3111},    // 1.648 s
                      ElapsedCase{"OverTwoSeconds", 40, " 0.037", 2333},     // 2.197 s
                      ElapsedCase{"OverFiveSeconds", 100, " 0.092", 933}),   // 5.492 s
    [](const auto& info) { return std::string(info.param.label); });

// --- Exactly the size the header announced.

struct SizeCase {
    const char* label;
    size_t file_size;  // on disk when the data phase starts
    uint32_t announced;
    long cut_to;  // >= 0: the file is cut to this size once its first block is on the line
    size_t sent;
    const char* cause;  // the line after "Error reading from file"; nullptr: it completes
};
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.label;
}

class FileSenderSize : public FileSender, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(FileSenderSize, SendsExactlyTheAnnouncedSize) {
    const SizeCase& c = GetParam();
    prepare(c.file_size, 1024);
    t.ctx.batch.current_size = c.announced;
    const std::string path = t.ctx.batch.local_path;
    if (c.cut_to >= 0) {
        t.line.peer = [&, far_end = t.line.peer, cut = false](
                          test::FakeLine& line, std::span<const uint8_t> bytes) mutable {
            far_end(line, bytes);
            if (cut) return;
            cut = true;
            EXPECT_EQ(::truncate(path.c_str(), c.cut_to), 0);
        };
    }
    receiver.reason = 43;
    const std::optional<int> status = send();
    EXPECT_EQ(t.line.sent.size(), c.sent);
    EXPECT_TRUE(std::string(t.line.sent.begin(), t.line.sent.end()) == content.substr(0, c.sent))
        << "not the file's first " << c.sent << " bytes";
    const std::string console = t.console();
    if (c.cause == nullptr) {
        EXPECT_EQ(status, std::nullopt) << console;
        EXPECT_NE(console.find("Completed bytes sent " + std::to_string(c.sent) + " "),
                  std::string::npos)
            << console;
        return;
    }
    EXPECT_EQ(status, 1) << console;
    EXPECT_EQ(console.find("Completed"), std::string::npos) << console;
    EXPECT_NE(console.find("Error reading from file   \n" + path + ": " + c.cause + "\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("Sending Break"), std::string::npos) << console;  // the peer is told
}

INSTANTIATE_TEST_SUITE_P(Table, FileSenderSize,
                         ::testing::Values(SizeCase{"GrewBeforeTheData", 8000, 5000, -1, 5000,
                                                    nullptr},
                                           SizeCase{"GrewByOneByte", 4097, 4096, -1, 4096, nullptr},
                                           SizeCase{"ShrankBeforeTheData", 3000, 5000, -1, 3000,
                                                    "file ended after 3000 of 5000 bytes"},
                                           SizeCase{"EmptiedBeforeTheData", 0, 100, -1, 0,
                                                    "file ended after 0 of 100 bytes"},
                                           SizeCase{"ShrankWhileSent", 10000, 10000, 1500, 1500,
                                                    "file ended after 1500 of 10000 bytes"}),
                         [](const auto& info) { return std::string(info.param.label); });

// --- Completion is when the device says the bytes have gone.

// The device still holds 400 bytes until tick 20: the drain waits for it, and the time counts it.
TEST_F(FileSender, CompletesOnlyOnceTheDeviceQueueIsEmpty) {
    prepare(100, 1024);
    t.line.queued_output = [&]() -> size_t { return t.clock.now() < 20 ? 400 : 0; };
    EXPECT_EQ(send(), std::nullopt) << t.console();
    EXPECT_GE(t.clock.now(), 20u);
    EXPECT_GT(t.line.queue_looks, 1);
    // 20 ticks are 1.099 s.
    EXPECT_NE(t.console().find("\rCompleted bytes sent 100 time  0.018 cps      91 \n"),
              std::string::npos)
        << t.console();
}

// A queue that goes down counts as progress: at 300 bit/s a long tail outlasts the minute.
TEST_F(FileSender, ADeviceQueueThatDrainsSlowlyIsNoStall) {
    prepare(100, 1024);
    const uint32_t empty_at = 3 * kStallTicks;
    t.line.queued_output = [&]() -> size_t {
        const uint32_t now = t.clock.now();
        return now < empty_at ? (empty_at - now) / 4 + 1 : 0;
    };
    EXPECT_EQ(send(), std::nullopt) << t.console();
    EXPECT_GE(t.clock.now(), empty_at);
}

struct QueueAbortCase {
    const char* label;
    std::function<void(FileSender&)> fault;
    const char* message;
    uint32_t at_least_tick;
    uint32_t before_tick;
};
void PrintTo(const QueueAbortCase& c, std::ostream* os) {
    *os << c.label;
}

class FileSenderQueueAbort : public FileSender,
                             public ::testing::WithParamInterface<QueueAbortCase> {};

// A device queue that never empties: the wait still ends on ESC, a break, or after the minute.
TEST_P(FileSenderQueueAbort, TheWaitForTheDeviceQueueEndsAsTheDrainDoes) {
    const QueueAbortCase& c = GetParam();
    prepare(100, 1024);
    t.line.queued_output = []() -> size_t { return 64; };
    receiver.reason = 43;
    c.fault(*this);
    EXPECT_EQ(send(), 1);
    const std::string console = t.console();
    EXPECT_NE(console.find(c.message), std::string::npos) << console;
    EXPECT_EQ(console.find("Completed"), std::string::npos) << console;
    // The ending's first act on the line (our break, or the request for the peer's reason)
    // shows when the wait ended.
    auto data = std::find_if(t.line.events.begin(), t.line.events.end(),
                             [](const auto& e) { return e.kind == test::FakeLine::Event::Data; });
    ASSERT_NE(data, t.line.events.end());
    auto next = std::next(data);
    ASSERT_NE(next, t.line.events.end());
    EXPECT_GE(next->tick, c.at_least_tick);
    EXPECT_LT(next->tick, c.before_tick);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileSenderQueueAbort,
    ::testing::Values(QueueAbortCase{"Esc", [](FileSender& f) { f.t.keyboard.press_at(10, 27); },
                                     "ESC key pressed Break sent", 10, 12},
                      QueueAbortCase{"Break", [](FileSender& f) { f.t.line.deliver_break(10); },
                                     "Break received from sender", 10, 12},
                      QueueAbortCase{"NeverEmpties", [](FileSender&) {}, "Timed out", kStallTicks,
                                     kStallTicks + 2}),
    [](const auto& info) { return std::string(info.param.label); });

// --- No figure outruns the line.

struct RateCase {
    const char* label;
    size_t size;
    uint32_t chars_per_second;  // rate / 10
    uint32_t release_tick;      // the line takes nothing before this tick
};
void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.label;
}

class FileSenderRate : public FileSender, public ::testing::WithParamInterface<RateCase> {
  public:
    ~FileSenderRate() override {
        t.ctx.settings.log.close();
        std::free(log_text);
    }
    char* log_text = nullptr;
    size_t log_size = 0;
};

// The completion line and the log record: cps at most rate/10, and the time at least what the
// line needs for the bytes, whatever the clock saw.
TEST_P(FileSenderRate, CpsNeverExceedsTheLinesRate) {
    const RateCase& c = GetParam();
    prepare(c.size, 1024);
    t.ctx.port_setup.rate_div10 = c.chars_per_second;
    t.ctx.settings.log.adopt(open_memstream(&log_text, &log_size));
    t.ctx.settings.log_state = LogState::named;
    t.line.accept_limit = c.release_tick == 0 ? SIZE_MAX : 0;
    t.clock.on_tick = [&](uint32_t tick) {
        if (tick >= c.release_tick) t.line.accept_limit = SIZE_MAX;
    };
    ASSERT_EQ(send(), std::nullopt) << t.console();

    const std::string console = t.console();
    const size_t at = console.rfind("\rCompleted bytes sent ");
    ASSERT_NE(at, std::string::npos) << console;
    unsigned long bytes = 0, cps = 0;
    double minutes = 0;
    ASSERT_EQ(std::sscanf(console.c_str() + at, "\rCompleted bytes sent %lu time %lf cps %lu",
                          &bytes, &minutes, &cps),
              3)
        << console;
    EXPECT_EQ(bytes, c.size);
    EXPECT_LE(cps, c.chars_per_second) << console;
    const double line_seconds = static_cast<double>(c.size) / c.chars_per_second;
    EXPECT_GE(minutes * 60 + 0.03, line_seconds) << console;  // %6.3f: 0.0005 min = 0.03 s
    if (c.size > 0 && c.release_tick == 0) {
        EXPECT_EQ(cps, c.chars_per_second) << console;
    }
    if (c.release_tick > 0) {
        // Slower than the line: the figure says how long it took, to the tick.
        const double took = c.release_tick / kTicksPerSecond;
        EXPECT_NEAR(static_cast<double>(cps), std::min(c.size / took, 1.0 * c.chars_per_second),
                    c.size / took * 0.02)
            << console;
    }

    std::fflush(t.ctx.settings.log.stream());
    const std::string log(log_text, log_size);
    const size_t bps = log.find(" bps ");
    ASSERT_TRUE(log.starts_with("\nO") && bps != std::string::npos) << log;
    EXPECT_EQ(std::stoul(log.substr(2, 7)), c.size) << log;
    EXPECT_EQ(std::stoul(log.substr(bps + 5)), cps) << log;
}

INSTANTIATE_TEST_SUITE_P(Table, FileSenderRate,
                         ::testing::Values(RateCase{"EmptyAt115200", 0, 11520, 0},
                                           RateCase{"OneByteAt300", 1, 30, 0},
                                           RateCase{"OneByteAt115200", 1, 11520, 0},
                                           RateCase{"OneByteAt921600", 1, 92160, 0},
                                           RateCase{"HundredBytesAt9600", 100, 960, 0},
                                           RateCase{"FiveKAt2400", 5000, 240, 0},
                                           RateCase{"FortyKAt115200", 40000, 11520, 0},
                                           RateCase{"SixtyKAt115200After5s", 60000, 11520, 95},
                                           RateCase{"SixtyKAt115200After6s", 60000, 11520, 110},
                                           RateCase{"HundredKAt921600", 100000, 92160, 0},
                                           RateCase{"TwoHundredKAt3M", 200000, 300000, 3}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(FileSender, AKeyOtherThanEscIsTakenAndChangesNothing) {
    prepare(6 * 1024, 1024);
    t.line.accept_limit = 0;
    // The key comes at tick 3, while the line is blocked until tick 10, so it is met inside a
    // wait. It must be consumed once and dropped.
    t.keyboard.press_at(3, 'q');
    t.clock.on_tick = [&](uint32_t tick) {
        if (tick >= 10) t.line.accept_limit = SIZE_MAX;
    };
    EXPECT_EQ(send(), std::nullopt) << t.console();
    EXPECT_EQ(t.keyboard.taken, 1);
    EXPECT_EQ(t.line.sent.size(), content.size());
}

// `fault` is applied after the file is prepared and before sending starts, so it schedules events
// for later ticks. `at_least_tick` catches a run that ends before its cause has occurred.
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
    // The code the scripted receiver gives when asked for a reason; in the case where it sends the
    // break, the expected message is the one for 43.
    receiver.reason = 43;
    c.fault(*this);
    EXPECT_EQ(send(), 1);
    std::string console = t.console();
    EXPECT_NE(console.find(c.message), std::string::npos) << console;
    EXPECT_EQ(console.find("Completed"), std::string::npos) << console;
    EXPECT_GE(t.clock.now(), c.at_least_tick);
    EXPECT_LT(t.line.sent.size(), content.size());
}

// The size selects the wait under test. 10240 bytes do not fit in the 3072 bytes of ring room, so
// the sender sticks waiting for space; 100 bytes fit at once, so it sticks in the drain.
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
                          // Strictly after tick 10, so the line is still held when the break
                          // arrives and the transfer cannot finish first.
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
    // A wait that woke at every tick would ask for far shorter times, so the longest request shows
    // that the sender slept up to the stall limit.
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

// All 100 bytes fit in the ring, so the sender is already draining when carrier drops at tick 5.
// It stays down until the line is released at tick 20, and the run must still succeed, unlike the
// CarrierLost case.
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
    // Opening a directory read-only succeeds, so the failure first appears when the sender reads a
    // block.
    t.ctx.batch.file.adopt(::open(dir.path().c_str(), O_RDONLY));  // read(2) gives EISDIR
    // The exit status is 1 as for the other failures; code 18 shows through its message.
    EXPECT_EQ(send(), 1);
    EXPECT_NE(t.console().find("Error reading from file"), std::string::npos) << t.console();
}

// A console that is a terminal: the running line also tells how far, how fast and how long.
class SenderAtTerminal : public FileSender {
  public:
    SenderAtTerminal() {
        t.ctx.console.is_terminal = true;
        t.ctx.console.columns = 120;
    }
    // A line that takes `per_tick` bytes in each tick.
    void pace_line(size_t per_tick) {
        t.line.accept_limit = per_tick;
        auto before = t.line.peer;
        t.line.peer = [this, before](test::FakeLine& line, std::span<const uint8_t> bytes) {
            line.accept_limit -= std::min(line.accept_limit, bytes.size());
            if (before) before(line, bytes);
        };
        t.clock.on_tick = [this, per_tick](uint32_t) {
            t.line.accept_limit = per_tick;
            if (watch) watch();
        };
    }
    std::function<void()> watch;
};

// 700 bytes a tick is faster than the 11520 chars/s the port is set to: the rate shown is the
// port's. What is shown done is what the line took, never the blocks still in the ring.
TEST_F(SenderAtTerminal, ShowsWhatTheLineTookAtNoMoreThanItsRate) {
    prepare(60000, 1024);
    pace_line(700);
    int looks = 0;
    watch = [&] {
        const test::TerminalScreen screen(t.console());
        unsigned percent = 0;
        const std::string row = screen.row(0);
        const size_t shown = row.find("read from file   ");
        if (shown == std::string::npos || row.size() < shown + 17) return;
        ASSERT_EQ(std::sscanf(row.c_str() + shown + 17, "%u%%", &percent), 1) << row;
        EXPECT_LE(percent, t.line.sent.size() * 100 / content.size()) << row;
        ++looks;
    };
    ASSERT_EQ(send(), std::nullopt) << t.console();
    EXPECT_GT(looks, 50);
    const std::string console = t.console();
    const size_t completed = console.find("\r\x1b[KCompleted bytes sent 60000 ");
    ASSERT_NE(completed, std::string::npos) << console;
    const test::TerminalScreen before(std::string_view(console).substr(0, completed));
    EXPECT_EQ(before.unknown, "");
    const std::regex shown(
        "   59 blocks of 59 read from file   9[0-9]%  5[0-9]\\.[0-9] of 58\\.5 KiB  11\\.2 KiB/s  "
        "0:04 elapsed  0:0[01] left");
    EXPECT_TRUE(std::regex_match(before.row(0), shown)) << "[" << before.row(0) << "]";
    // About four times a second for the five seconds, not at each of the 59 blocks.
    size_t draws = 0;
    for (size_t at = console.find("\x1b[K"); at < completed; at = console.find("\x1b[K", at + 1))
        ++draws;
    EXPECT_GE(draws, 15u);
    EXPECT_LE(draws, 23u);
    const test::TerminalScreen after(console);
    EXPECT_EQ(after.row(0), "Completed bytes sent 60000 time  0.087 cps   11520") << console;
}

// Progress turned off (ORVA_PROGRESS=0, which the run reads at its start): at a terminal too,
// exactly the bytes of a console that is not one.
TEST_F(SenderAtTerminal, ProgressOffGivesThePlainBytes) {
    t.ctx.console.progress_wanted = false;
    prepare(3 * 1024 + 1, 1024);
    EXPECT_EQ(send(), std::nullopt) << t.console();
    std::string expected = format("%5lu blocks of %lu read from file \r", 0, 4);
    for (unsigned block = 1; block <= 4; ++block) expected += format("%5lu\r", block);
    expected += "\rCompleted bytes sent 3073 time  0.004 cps   11520 \n";
    EXPECT_EQ(t.console(), expected);
}

}  // namespace
}  // namespace orva
