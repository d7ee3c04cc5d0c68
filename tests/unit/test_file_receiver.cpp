// The data phase of a received file: chunks, screens, line checks, the waits' endings, timing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "line/port_engine.h"
#include "line/serial_port.h"
#include "platform/dos_files.h"
#include "protocol/crc32.h"
#include "protocol/wire.h"
#include "run/file_steps.h"
#include "support/scratch_dir.h"
#include "support/scripted_sender.h"
#include "support/terminal_screen.h"
#include "support/test_run.h"
#include "transfer/file_receiver.h"
#include "wait/stall_guard.h"

namespace orva {
namespace {

namespace fs = std::filesystem;
using test::ChangeDirectory;
using test::FakeLine;
using test::pattern_bytes;
using test::read_whole_file;
using test::ScratchDir;
using test::TestRun;

// The sizes in these tests are built around this chunk size: 3 * 1024 + 1 = 3073 bytes, for
// example, must arrive as three full chunks and a fourth of one byte.
constexpr uint16_t kBlock = 1024;
constexpr const char* kName = "PART.BIN";

// The arguments pass through C varargs, so each must match its conversion exactly; that is why
// callers cast uint32_t to unsigned long for %lu. Text beyond 255 characters would be cut off.
std::string format(const char* fmt, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

class FileReceiver : public ::testing::Test {
  protected:
    void SetUp() override {
        t.ctx.settings.action = Action::receive;
        t.ctx.settings.block_size = kBlock;
        t.line.flow_controlled = true;
        t.open_port(3 * kBlock);
        t.ctx.port_setup.receive_mode = ReceiveMode::plain;
        t.ctx.port_setup.rate_div10 = 11520;
    }
    // The state the receive loop leaves: the file created and open, GO just sent.
    void expect_file(uint32_t size) {
        std::string path;
        const int fd = DosFiles(t.ctx.environment).create_temporary(kName, path);
        ASSERT_GE(fd, 0);
        t.ctx.batch.partial_path = path;
        t.ctx.batch.local_path = kName;
        t.ctx.batch.current_size = size;
        t.ctx.batch.file.adopt(fd);
        file_fd = fd;
        t.ctx.start_time = t.clock.precise_seconds();
    }
    std::optional<int> receive() { return t.run(receive_current_file); }
    int file_fd = -1;  // the descriptor expect_file opened
    // Anything left in the directory: the file under its name or under a temporary one.
    bool file_left() const { return !fs::is_empty(dir.path()); }
    // The sending side answers a break's REASON_REQUEST with `reason`, and records ours.
    void peer_answers_reason(uint8_t reason) {
        t.line.peer = [this, reason](FakeLine& line, std::span<const uint8_t> bytes) {
            for (uint8_t byte : bytes) {
                if (awaiting_reason) {
                    awaiting_reason = false;
                    our_reason = byte;
                } else if (byte == REASON_REQUEST) {
                    line.deliver({reason});
                }
            }
        };
        t.line.on_break = [this](FakeLine& line, bool on) {
            if (on) {
                line.discard_input();  // a sender that sees the break stops sending
                return;
            }
            awaiting_reason = true;
            line.deliver({REASON_REQUEST});
        };
    }

    // The order of these members matters: `here` is initialised from `dir`, and since destruction
    // runs in reverse, the run is torn down while the scratch directory still exists.
    ScratchDir dir;
    ChangeDirectory here{dir.path()};
    TestRun t;
    bool awaiting_reason = false;
    // Stays empty until this side has sent a reason, so comparing it with a code also fails when
    // no reason went out.
    std::optional<int> our_reason;
};

// The whole file was in the ring at once: the line's time for it at 11520 chars/s, and its rate.
std::string line_completion(uint32_t size) {
    return format("%cCompleted bytes read %lu time %6.3f cps %lu     \n", 13,
                  static_cast<unsigned long>(size), size / 11520.0 / 60.0,
                  static_cast<unsigned long>(size ? 11520 : 0));
}

// The plain loop's whole console for `data` arriving at once, in `chunks` chunks.
std::string plain_screen(const std::vector<uint8_t>& data, uint32_t chunks) {
    const auto size = static_cast<uint32_t>(data.size());
    std::string want = format("%5u                blocks of %lu read from file   ", 0u,
                              static_cast<unsigned long>(chunks));
    for (uint32_t i = 0; i < chunks; ++i) {
        const uint32_t at = i * kBlock;
        const uint32_t n = std::min<uint32_t>(kBlock, size - at);
        want += format(" CRC=%08lX", static_cast<unsigned long>(crc32_block(data.data() + at, n)));
        want += format("%c%5u", 13, i + 1);
    }
    return want + line_completion(size);
}

// `chunks` is the size divided by kBlock, rounded up, and 0 for an empty file. PrintTo is found by
// GoogleTest, so a failure names the size instead of dumping raw bytes.
struct Chunks {
    uint32_t size;
    uint32_t chunks;
    friend void PrintTo(const Chunks& p, std::ostream* os) { *os << "size " << p.size; }
};

class ChunkCount : public FileReceiver, public ::testing::WithParamInterface<Chunks> {};

// The whole screen of the plain loop, CRC by CRC, and the file as sent.
TEST_P(ChunkCount, PlainLoopTakesTheFileInBlockSizedChunks) {
    const uint32_t size = GetParam().size;
    const auto data = pattern_bytes(size);
    expect_file(size);
    t.line.deliver(data);
    ASSERT_EQ(receive(), std::nullopt) << t.console();

    EXPECT_EQ(t.console(), plain_screen(data, GetParam().chunks));
    EXPECT_EQ(read_whole_file(dir.at(kName)), std::string(data.begin(), data.end()));
    EXPECT_FALSE(t.ctx.batch.file.is_open());
    EXPECT_EQ(::fcntl(file_fd, F_GETFD), -1) << "the file is closed";
}

TEST_P(ChunkCount, SlowLoopScreenAndRtsLowAroundEveryTakeAndWrite) {
    const uint32_t size = GetParam().size;
    const auto data = pattern_bytes(size, 7);
    t.ctx.port_setup.receive_mode = ReceiveMode::slow;
    std::vector<bool> rts_during_write;
    t.disk.write_answer = [&](int fd, const void* buffer, size_t n) -> ssize_t {
        rts_during_write.push_back(t.line.rts);
        return ::write(fd, buffer, n);
    };
    expect_file(size);
    t.line.deliver(data);
    const int rts_changes_before = t.line.count(FakeLine::Event::RtsOff);
    ASSERT_EQ(receive(), std::nullopt) << t.console();

    std::string want = format("%5u blocks of %lu read from file %c", 0u,
                              static_cast<unsigned long>(GetParam().chunks), 13);
    for (uint32_t i = 0; i < GetParam().chunks; ++i) want += format("%5u%c", i + 1, 13);
    want += line_completion(size);
    EXPECT_EQ(t.console(), want);
    EXPECT_EQ(read_whole_file(dir.at(kName)), std::string(data.begin(), data.end()));
    EXPECT_EQ(rts_during_write, std::vector<bool>(GetParam().chunks, false));
    EXPECT_EQ(t.line.count(FakeLine::Event::RtsOff) - rts_changes_before,
              static_cast<int>(GetParam().chunks));
    EXPECT_TRUE(t.line.rts) << "RTS is up again after the last chunk";
}

// The sizes sit on the edges of the rounding: nothing, one byte, exact multiples, one byte over,
// and one byte short, where 5119 bytes make four full chunks and one of 1023.
INSTANTIATE_TEST_SUITE_P(Sizes, ChunkCount,
                         ::testing::Values(Chunks{0, 0}, Chunks{1, 1}, Chunks{kBlock, 1},
                                           Chunks{3 * kBlock, 3}, Chunks{3 * kBlock + 1, 4},
                                           Chunks{5 * kBlock - 1, 5}));

TEST_F(FileReceiver, ThePlainLoopLeavesRtsAlone) {
    expect_file(2 * kBlock);
    t.line.deliver(pattern_bytes(2 * kBlock));
    // The scan starts here so that events logged while the port was opened do not count.
    const size_t events_before = t.line.events.size();
    ASSERT_EQ(receive(), std::nullopt);
    for (size_t i = events_before; i < t.line.events.size(); ++i) {
        EXPECT_NE(t.line.events[i].kind, FakeLine::Event::RtsOff);
        EXPECT_NE(t.line.events[i].kind, FakeLine::Event::RtsOn);
    }
}

// Control-byte values are data inside a file, and the next file's SYNC stays in the ring.
TEST_F(FileReceiver, ControlByteValuesAreDataAndTheByteAfterTheFileIsLeft) {
    const std::vector<uint8_t> data = {0x12, 0x14, 0x15, 0x16, 0x52, 0xFF, 0xFD, 0xFE, 0x1B, 0x00};
    // Ten bytes are far less than a block, so the receiver has to stop at the file's size and not
    // wait for, or take, a full chunk.
    expect_file(static_cast<uint32_t>(data.size()));
    t.line.deliver(data);
    t.line.deliver({SYNC});
    ASSERT_EQ(receive(), std::nullopt) << t.console();
    EXPECT_EQ(read_whole_file(dir.at(kName)), std::string(data.begin(), data.end()));
    EXPECT_EQ(port_get_byte(*t.ctx.port), SYNC);
}

struct ElapsedCase {
    const char* label;
    double since_go;  // seconds between GO and the data phase's start
    uint32_t size;
    uint32_t chars_per_second;
    const char* shown;  // "time ... cps ..."
};
void PrintTo(const ElapsedCase& c, std::ostream* os) {
    *os << c.label;
}

class ReceiveElapsed : public FileReceiver, public ::testing::WithParamInterface<ElapsedCase> {};

// Counted from GO, to the clock's precision, and never less than the line needs.
TEST_P(ReceiveElapsed, TheTimeIsFromGoAndTheRateNeverAboveTheLines) {
    const ElapsedCase& c = GetParam();
    t.ctx.port_setup.rate_div10 = c.chars_per_second;
    expect_file(c.size);  // at most the ring: it is all there, and no tick passes
    t.ctx.start_time -= c.since_go;
    t.line.deliver(pattern_bytes(c.size));
    ASSERT_EQ(receive(), std::nullopt);
    EXPECT_NE(t.console().find(format("\rCompleted bytes read %u %s     \n", c.size, c.shown)),
              std::string::npos)
        << t.console();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveElapsed,
    ::testing::Values(
        ElapsedCase{"TwoMinutes", 120, 3000, 11520, "time  2.000 cps 25"},
        // Whole seconds showed 5 s and 600 cps here.
        ElapsedCase{"FiveAndAHalfSeconds", 5.5, 3000, 11520, "time  0.092 cps 545"},
        // At 9600 bit/s the bytes need 3.125 s: a quicker clock reading is not believed.
        ElapsedCase{"FasterThanTheLine", 2.6, 3000, 960, "time  0.052 cps 960"},
        ElapsedCase{"NoTimeAtAll", 0, 3000, 11520, "time  0.004 cps 11520"},
        ElapsedCase{"OneByte", 0, 1, 11520, "time  0.000 cps 11520"},
        ElapsedCase{"Empty", 0, 0, 11520, "time  0.000 cps 0"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FileReceiver, AFailingCloseIsReportedAndTheFileStays) {
    expect_file(0);
    ::close(t.ctx.batch.file.fd());              // the close at the end now fails
    t.disk.sync_answer = [](int) { return 0; };  // and not the sync before it
    ASSERT_EQ(receive(), std::nullopt);
    EXPECT_NE(t.console().find("Error closing file\n"), std::string::npos) << t.console();
    EXPECT_FALSE(t.ctx.batch.file.is_open());
    EXPECT_TRUE(file_left());
}

struct LineFault {
    const char* what;
    LineConditions device_bits;  // reported by the device with a byte of the first chunk
    bool overflow;               // and/or the ring overflows
    const char* message;         // nullptr: no message of its own
    friend void PrintTo(const LineFault& p, std::ostream* os) { *os << p.what; }
};

class LineCheck : public FileReceiver, public ::testing::WithParamInterface<LineFault> {};

TEST_P(LineCheck, EndsWithCode28AndTheMessageForExactlyThatCondition) {
    const LineFault& fault = GetParam();
    peer_answers_reason(0);
    const uint32_t size = 8 * kBlock;
    const auto data = pattern_bytes(size);
    expect_file(size);
    if (fault.overflow) t.line.flow_controlled = false;  // bytes that find the ring full are lost
    if (any(fault.device_bits)) {
        t.line.deliver(std::span(data.data(), 10));
        t.line.deliver_error_byte(data[10], fault.device_bits);
        t.line.deliver(std::span(data.data() + 11, size - 11));
    } else {
        t.line.deliver(data);
    }
    EXPECT_EQ(receive(), 1);
    const std::string console = t.console();
    for (const char* message :
         {"\nReceive buffer overflow. Try S switch", "\nData overrun error. Try S switch",
          "\nParity Error", "\nFramming error"}) {
        const bool expected = fault.message && std::string(fault.message) == message;
        EXPECT_EQ(console.find(message) != std::string::npos, expected) << message << console;
    }
    EXPECT_NE(console.find("Error during transfer"), std::string::npos) << console;
    EXPECT_EQ(our_reason, 28);
    EXPECT_FALSE(file_left());
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, LineCheck,
    ::testing::Values(LineFault{"ring_full", LineConditions::none, true,
                                "\nReceive buffer overflow. Try S switch"},
                      LineFault{"overrun", LineConditions::overrun, false,
                                "\nData overrun error. Try S switch"},
                      LineFault{"parity", LineConditions::parity, false, "\nParity Error"},
                      LineFault{"framing", LineConditions::framing, false, "\nFramming error"},
                      LineFault{"ring_full_and_framing", LineConditions::framing, true, nullptr},
                      LineFault{"parity_and_framing",
                                LineConditions::parity | LineConditions::framing, false, nullptr}),
    [](const auto& info) { return std::string(info.param.what); });

// The file gets its name only once it is whole on disk; when that fails the run ends as a file
// error before the completion line, the peer is told, and only the temporary file goes.
struct KeepFault {
    const char* what;
    std::function<void(TestRun&, const ScratchDir&)> fault;  // once the file is created
    const char* message;
    const char* cause;  // the system's reason on the cause line
    int reason;         // the code the peer is told
};
void PrintTo(const KeepFault& c, std::ostream* os) {
    *os << c.what;
}

class KeepingTheFile : public FileReceiver, public ::testing::WithParamInterface<KeepFault> {};

TEST_P(KeepingTheFile, AFailureEndsTheRunAndLeavesNothingUnderTheName) {
    const KeepFault& c = GetParam();
    expect_file(2 * kBlock + 10);
    ASSERT_FALSE(fs::exists(dir.at(kName))) << "the name holds nothing while the data comes";
    c.fault(t, dir);
    peer_answers_reason(0);
    t.line.deliver(pattern_bytes(2 * kBlock + 10));
    EXPECT_EQ(receive(), 1);
    const std::string console = t.console();
    EXPECT_EQ(console.find("Completed"), std::string::npos) << console;
    EXPECT_NE(console.find(c.message), std::string::npos) << console;
    EXPECT_NE(console.find(std::string(kName) + ": " + c.cause), std::string::npos) << console;
    EXPECT_EQ(our_reason, c.reason);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    if (fs::exists(dir.at(kName))) {
        EXPECT_EQ(read_whole_file(dir.at(kName)), "precious") << "not replaced";
        EXPECT_EQ(left, std::vector<std::string>{kName});
    } else {
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KeepingTheFile,
    ::testing::Values(KeepFault{"sync_fails",
                                [](TestRun& run, const ScratchDir&) {
                                    run.disk.sync_answer = [](int) {
                                        errno = EIO;
                                        return -1;
                                    };
                                },
                                "Error flushing buffers", "Input/output error", 16},
                      KeepFault{
                          "name_taken_meanwhile",
                          [](TestRun&, const ScratchDir& dir) { dir.write(kName, "precious"); },
                          "File already exist", "File exists", 13},
                      // As when its directory is removed under the run: the data goes into a file
                      // nobody can reach any more.
                      KeepFault{"temporary_file_gone",
                                [](TestRun& run, const ScratchDir&) {
                                    ::unlink(run.ctx.batch.partial_path.c_str());
                                },
                                "Error creating file", "No such file or directory", 14}),
    [](const auto& info) { return std::string(info.param.what); });

// The chunk wait's endings. Two blocks arrive, then the third is short and something happens.
class ChunkWait : public FileReceiver {
  protected:
    // 2560 of the 3072 announced bytes arrive, so two chunks complete and the third wait is left
    // 512 bytes short.
    void two_and_a_half_blocks() {
        expect_file(3 * kBlock);
        t.line.deliver(pattern_bytes(2 * kBlock + kBlock / 2));
    }
};

// A break behind the file's data: what came before it decides. Every byte of the file before
// the break: the file is taken whole. Short of it: the break's own character (a NUL) is no file
// byte, and the run ends with the peer's reason.
struct BreakBehind {
    const char* what;
    uint32_t size;  // the file's announced size
    size_t before;  // data bytes on the line ahead of the break
    bool kept;
};
void PrintTo(const BreakBehind& c, std::ostream* os) {
    *os << c.what;
}

class BreakBehindTheData : public FileReceiver,
                           public ::testing::WithParamInterface<BreakBehind> {};

TEST_P(BreakBehindTheData, OnlyTheBytesBeforeTheBreakCount) {
    const BreakBehind& c = GetParam();
    expect_file(c.size);
    const std::vector<uint8_t> data = pattern_bytes(c.before);
    t.line.deliver(data);
    t.line.deliver_break();
    t.line.deliver({0x00});
    t.line.peer = [](FakeLine& line, std::span<const uint8_t> bytes) {
        if (!bytes.empty() && bytes[0] == REASON_REQUEST) line.deliver({4});
    };
    const std::optional<int> status = receive();
    const std::string console = t.console();
    if (c.kept) {
        EXPECT_EQ(status, std::nullopt) << console;
        EXPECT_NE(console.find(format("Completed bytes read %zu ", c.before)), std::string::npos)
            << console;
        EXPECT_TRUE(read_whole_file(dir.at(kName)) == std::string(data.begin(), data.end()));
    } else {
        EXPECT_EQ(status, 1) << console;
        EXPECT_EQ(console.find("Completed"), std::string::npos) << console;
        EXPECT_NE(console.find("File not found"), std::string::npos) << console;
        EXPECT_FALSE(file_left());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BreakBehindTheData,
    ::testing::Values(
        BreakBehind{"whole_file", 3 * kBlock, 3 * kBlock, true},
        BreakBehind{"whole_file_larger_than_the_ring", 7 * kBlock + 5, 7 * kBlock + 5, true},
        BreakBehind{"one_byte_short", 3 * kBlock, 3 * kBlock - 1, false},
        BreakBehind{"one_byte_short_of_a_later_block", 7 * kBlock, 7 * kBlock - 1, false},
        BreakBehind{"half_a_block_short", 3 * kBlock, 2 * kBlock + kBlock / 2, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ChunkWait, CarrierLostEndsWithCode5AndTellsNobody) {
    two_and_a_half_blocks();
    t.line.set_dcd(false, 40);
    EXPECT_EQ(receive(), 1);
    EXPECT_NE(t.console().find("No carrier found"), std::string::npos) << t.console();
    EXPECT_EQ(t.line.count(FakeLine::Event::BreakOn), 0);
    EXPECT_FALSE(file_left());
}

TEST_F(ChunkWait, ABreakEndsWithThePeersReasonAndDeletesThePartialFile) {
    two_and_a_half_blocks();
    t.line.deliver_break(40);
    // Here the break comes from the peer, so this side has to ask. The answer 18 selects the
    // message about reading, which shows that the peer's reason decides the text.
    t.line.peer = [](FakeLine& line, std::span<const uint8_t> bytes) {
        if (!bytes.empty() && bytes[0] == REASON_REQUEST) line.deliver({18});
    };
    EXPECT_EQ(receive(), 1);
    const std::string console = t.console();
    EXPECT_NE(console.find("Break received from sender"), std::string::npos) << console;
    EXPECT_NE(console.find("Error reading from file"), std::string::npos) << console;
    EXPECT_EQ(t.line.count(FakeLine::Event::BreakOn), 0);
    EXPECT_FALSE(file_left());
}

TEST_F(ChunkWait, EscIsWatchedAndTheSenderIsTold) {
    two_and_a_half_blocks();
    peer_answers_reason(0);
    t.keyboard.press_at(40, kEscKey);
    EXPECT_EQ(receive(), 1);
    EXPECT_NE(t.console().find("ESC key pressed Break sent"), std::string::npos) << t.console();
    EXPECT_EQ(our_reason, 43);
    EXPECT_FALSE(file_left());
}

// ESC does not wait for the block in hand to fill up: the rest of it is on its way, due well
// after the key, and the run ends at the key.
TEST_F(ChunkWait, EscEndsTheRunAtOnceWithoutWaitingForTheBlockToFinish) {
    expect_file(3 * kBlock);
    const std::vector<uint8_t> data = pattern_bytes(3 * kBlock);
    const size_t early = 2 * kBlock + kBlock / 2;
    t.line.deliver(std::vector<uint8_t>(data.begin(), data.begin() + early));
    constexpr uint32_t kRestAt = 400;
    t.line.deliver_at(kRestAt, std::vector<uint8_t>(data.begin() + early, data.end()));
    peer_answers_reason(0);
    constexpr uint32_t kEscAt = 40;
    t.keyboard.press_at(kEscAt, kEscKey);
    EXPECT_EQ(receive(), 1);
    const std::string console = t.console();
    EXPECT_NE(console.find("ESC key pressed Break sent"), std::string::npos) << console;
    EXPECT_EQ(console.find("    3"), std::string::npos) << console;  // the third block never in
    EXPECT_EQ(our_reason, 43);
    // The ending's pause of a second before the break, counted from the key.
    const FakeLine::Event* on = nullptr;
    for (const auto& e : t.line.events)
        if (e.kind == FakeLine::Event::BreakOn && !on) on = &e;
    ASSERT_NE(on, nullptr);
    EXPECT_GE(on->tick, kEscAt + 18);
    EXPECT_LE(on->tick, kEscAt + 18 + 3);
    EXPECT_LT(t.clock.now(), kRestAt);
    EXPECT_FALSE(file_left());
}

TEST_F(ChunkWait, SixtySecondsWithoutAByteEndWithCode8) {
    two_and_a_half_blocks();
    peer_answers_reason(0);
    EXPECT_EQ(receive(), 1);
    EXPECT_NE(t.console().find("Timed out"), std::string::npos) << t.console();
    EXPECT_EQ(our_reason, 8);
    EXPECT_FALSE(file_left());
    // Finds the tick at which the first break started. Without a break it yields 0, which fails
    // the lower bound below.
    const uint32_t broke = [&] {
        for (const auto& e : t.line.events)
            if (e.kind == FakeLine::Event::BreakOn) return e.tick;
        return 0u;
    }();
    EXPECT_GE(broke, kStallTicks + 18);
    EXPECT_LE(broke, kStallTicks + 18 + 3);
}

// Bytes below the wake level do not wake the wait, but the minute still runs from the last of
// them, not from the end of the pass that found them. The clock here lets each pass run out
// its ticks while the engine takes what the line brings at every tick, as the I/O thread does.
TEST_F(ChunkWait, TheStallMinuteRunsFromTheLastByteThatCameBelowTheWakeLevel) {
    expect_file(3 * kBlock);
    const auto data = pattern_bytes(2 * kBlock + 200);
    t.line.deliver(std::span(data.data(), 2 * kBlock));
    constexpr uint32_t kLastByte = 400;
    t.line.deliver_at(300, std::span(data.data() + 2 * kBlock, 100));
    t.line.deliver_at(kLastByte, std::span(data.data() + 2 * kBlock + 100, 100));
    peer_answers_reason(0);
    t.clock.long_waits_run_out = true;
    t.clock.wakes = [&] { return t.ctx.port->engine->service(); };
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(our_reason, 8) << t.console();
    uint32_t broke = 0;
    for (const auto& e : t.line.events)
        if (e.kind == FakeLine::Event::BreakOn && broke == 0) broke = e.tick;
    // The break follows the stall after the 18-tick pause before it.
    EXPECT_GE(broke, kLastByte + kStallTicks + 18);
    EXPECT_LE(broke, kLastByte + kStallTicks + 18 + 2);
}

TEST_F(ChunkWait, SlowBytesAreNoStall) {
    expect_file(kBlock);
    // One byte every 50 ticks: 1024 bytes take far longer than 60 s, but something always moves.
    const auto data = pattern_bytes(kBlock);
    // The last byte is due at 1023 * 50 = 51150 ticks, but the gap between two bytes stays well
    // below the stall limit. This fails if the guard measures the whole chunk instead of the
    // silence since the last byte.
    for (uint32_t i = 0; i < kBlock; ++i) t.line.deliver_at(i * 50, std::span(data.data() + i, 1));
    t.clock.wait_limit = 100'000'000;
    ASSERT_EQ(receive(), std::nullopt) << t.console();
    EXPECT_EQ(read_whole_file(dir.at(kName)), std::string(data.begin(), data.end()));
}

// A console that is a terminal: the running line also tells how far, how fast and how long.
class ReceiverAtTerminal : public FileReceiver {
  protected:
    void SetUp() override {
        FileReceiver::SetUp();
        t.ctx.console.is_terminal = true;
        t.ctx.console.columns = 120;
    }
    // What the console showed just before the completion line replaced the running line.
    std::string running_line() {
        const std::string console = t.console();
        const size_t completed = console.find("\r\x1b[KCompleted");
        EXPECT_NE(completed, std::string::npos) << console;
        const test::TerminalScreen screen(std::string_view(console).substr(0, completed));
        EXPECT_EQ(screen.unknown, "");
        EXPECT_LT(screen.widest, static_cast<size_t>(t.ctx.console.columns)) << "it would wrap";
        return screen.row(0);
    }
    size_t draws() {
        const std::string console = t.console();
        size_t n = 0;
        for (size_t at = console.find("\x1b[K"); at != std::string::npos;
             at = console.find("\x1b[K", at + 1))
            ++n;
        return n - 1;  // the completion line's erase
    }
};

// Chunks a second apart: every count is followed by the figures, and the last one reads 100 %
// over the first chunk's CRC, which the figures cover; the completion line leaves nothing of
// the running line behind.
TEST_F(ReceiverAtTerminal, PlainLoopShowsTheFiguresAfterTheFixedTextAndErasesTheLine) {
    const uint32_t size = 3 * kBlock + 100;
    const auto data = pattern_bytes(size);
    expect_file(size);
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t at = i * kBlock;
        const uint32_t n = std::min<uint32_t>(kBlock, size - at);
        t.line.deliver_at(i * 19, std::span(data.data() + at, n));
    }
    ASSERT_EQ(receive(), std::nullopt) << t.console();
    const std::string last_crc =
        format("%08lX", static_cast<unsigned long>(crc32_block(data.data() + 3 * kBlock, 100)));
    const std::regex shown("    4 CRC=" + last_crc +
                           "   blocks of 4 read from file     100%  3\\.0 of 3\\.0 KiB  "
                           "[0-9]+ B/s  0:03 elapsed  0:00 left");
    EXPECT_TRUE(std::regex_match(running_line(), shown)) << "[" << running_line() << "]";
    EXPECT_EQ(draws(), 5u) << "at the start and after each of the four chunks";
    const test::TerminalScreen screen(t.console());
    EXPECT_TRUE(screen.row(0).starts_with("Completed bytes read 3172 time  0.05")) << screen.row(0);
    EXPECT_EQ(screen.row(0).find("CRC"), std::string::npos) << screen.row(0);
    EXPECT_EQ(screen.cursor_row(), 1u);
    EXPECT_EQ(read_whole_file(dir.at(kName)), std::string(data.begin(), data.end()));
}

// All of a file at once: the figures at the start, after the first chunk (its CRC lands where
// they are) and at the end, not after every chunk of a fast line.
TEST_F(ReceiverAtTerminal, ChunksThatComeFasterThanTheDrawsAreNotEachDrawn) {
    const uint32_t size = 10 * kBlock;
    const auto data = pattern_bytes(size);
    expect_file(size);
    t.line.deliver(data);
    ASSERT_EQ(receive(), std::nullopt) << t.console();
    EXPECT_EQ(draws(), 3u) << t.console();
    EXPECT_TRUE(running_line().starts_with("   10 CRC=")) << running_line();
    EXPECT_NE(running_line().find("read from file     100%  10.0 of 10.0 KiB  "), std::string::npos)
        << running_line();
}

// An 80-column terminal: what fits after the plain loop's long fixed text.
TEST_F(ReceiverAtTerminal, ANarrowTerminalGetsTheMostNeededFiguresThatFit) {
    t.ctx.console.columns = 80;
    const uint32_t size = 2 * kBlock;
    const auto data = pattern_bytes(size);
    expect_file(size);
    t.line.deliver(std::span(data.data(), kBlock));
    t.line.deliver_at(37, std::span(data.data() + kBlock, kBlock));
    ASSERT_EQ(receive(), std::nullopt) << t.console();
    const std::regex shown(
        "    2 CRC=[0-9A-F]{8}   blocks of 2 read from file     100%  "
        "[0-9]+ B/s  0:00 left");
    EXPECT_TRUE(std::regex_match(running_line(), shown)) << "[" << running_line() << "]";
}

TEST_F(ReceiverAtTerminal, SlowLoopKeepsItsCountAtTheLineStart) {
    t.ctx.port_setup.receive_mode = ReceiveMode::slow;
    const uint32_t size = 2 * kBlock;
    const auto data = pattern_bytes(size);
    expect_file(size);
    t.line.deliver(std::span(data.data(), kBlock));
    t.line.deliver_at(37, std::span(data.data() + kBlock, kBlock));
    ASSERT_EQ(receive(), std::nullopt) << t.console();
    const std::regex shown(
        "    2 blocks of 2 read from file   100%  2\\.0 of 2\\.0 KiB  [0-9]+ B/s  0:02 elapsed  "
        "0:00 left");
    EXPECT_TRUE(std::regex_match(running_line(), shown)) << "[" << running_line() << "]";
}

// Progress turned off (ORVA_PROGRESS=0, which the run reads at its start): at a terminal too, the
// bytes of a console that is not one.
TEST_F(ReceiverAtTerminal, ProgressOffGivesThePlainBytes) {
    t.ctx.console.progress_wanted = false;
    const uint32_t size = 3 * kBlock + 1;
    const auto data = pattern_bytes(size);
    expect_file(size);
    t.line.deliver(data);
    ASSERT_EQ(receive(), std::nullopt) << t.console();
    EXPECT_EQ(t.console(), plain_screen(data, 4));
}

}  // namespace
}  // namespace orva
