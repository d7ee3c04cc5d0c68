// The termios back-end and the threaded port engine, over real pseudo-terminal pairs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <numeric>
#include <thread>
#include <vector>

#include "core/run_context.h"
#include "exit/run_link.h"
#include "line/port_engine.h"
#include "line/serial_port.h"
#include "platform/line_device.h"
#include "platform/linux/termios_device.h"
#include "platform/open_line_device.h"
#include "support/event_wait.h"
#include "support/pty_pair.h"
#include "support/scripted_keyboard.h"
#include "wait/wait_byte.h"

namespace orva {
namespace {

using test::PtyPair;

// The constructor names the device and allocates both rings before it opens the port, and the
// destructor closes it, so a test ends the port's life by closing a brace. A failed open is only
// an EXPECT: the test goes on, with the port's reason in the output.
struct OpenPort {
    SerialPort port;
    explicit OpenPort(const std::string& name, uint16_t rx = 31000, uint16_t tx = 31000) {
        port.device_name = name;
        EXPECT_EQ(port_alloc_buffers(port, rx, tx), 1);
        result = port_open(port);
        EXPECT_EQ(result, 0) << port.open_error;
    }
    ~OpenPort() { port_close(port); }
    int result;
};

using test::until_notified;

// Blocks on the port engine's notify descriptor until `done` (bounded by the hang guard).
bool eventually(SerialPort& port, const std::function<bool()>& done) {
    return until_notified(*port.engine, done);
}

// The rate put on the line before the open, and the text the port must then report.
struct SpeedCase {
    speed_t speed;
    const char* params;
};

class TermiosSpeeds : public ::testing::TestWithParam<SpeedCase> {};

// A pty keeps any rate but forces 8 data bits without parity; the formats are checked below.
TEST_P(TermiosSpeeds, KeepsTheLinesRateAndReadsItBack) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // The line is set before the port opens, because the open has to take over what it finds.
    // CSTOPB is what makes the expected texts end in 2.
    pty.set_line(GetParam().speed, CS8 | CSTOPB);
    OpenPort open(pty.slave_name());
    EXPECT_EQ(open.port.line_params, GetParam().params);
}

// B0 is the edge case: a line with no rate is reported as 2400. The expected text doubles as the
// test's name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, TermiosSpeeds,
                         ::testing::Values(SpeedCase{B38400, "38400N82"},
                                           SpeedCase{B115200, "115200N82"},
                                           SpeedCase{B921600, "921600N82"},
                                           SpeedCase{B0, "2400N82"}),
                         [](const auto& info) { return std::string(info.param.params); });

TEST(TermiosLine, FreshPtyRunsAt38400N81) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    OpenPort open(pty.slave_name());
    EXPECT_EQ(open.port.line_params, "38400N81");
}

// The arguments run rate, parity on, parity odd, data bits, stop bits. The odd flag counts only
// when parity is on.
TEST(LineParamsText, FormatsRateParityDataAndStopBits) {
    EXPECT_EQ(line_params_text(115200, false, false, 8, 1), "115200N81");
    EXPECT_EQ(line_params_text(2400, true, false, 7, 1), "2400E71");
    EXPECT_EQ(line_params_text(9600, true, true, 8, 2), "9600O82");
    EXPECT_EQ(line_params_text(300, false, true, 5, 1), "300N51");  // PARODD means nothing alone
}

TEST(MarkDecoder, TurnsMarksIntoBytesBreaksAndBadBytesAcrossReads) {
    MarkDecoder decoder;
    // Twelve bytes give five: FF FF is one real FF, FF 00 00 is a break and leaves no byte, FF 00
    // x is an x that arrived damaged, and the last FF is held back until its meaning is known.
    const uint8_t input[] = {'a', 0xFF, 0xFF, 'b', 0xFF, 0x00, 0x00, 'c', 0xFF, 0x00, 'x', 0xFF};
    uint8_t out[sizeof input];
    auto first = decoder.decode(input, sizeof input, out);
    // The literal is split because a hex escape takes every hex digit after it, and b and c are
    // hex digits.
    EXPECT_EQ(std::string(out, out + first.bytes), std::string("a\xFF"
                                                               "bcx"));
    EXPECT_TRUE(first.broke);
    EXPECT_TRUE(first.bad_byte);
    // The mark that ended the last read completes in the next one.
    const uint8_t rest[] = {0xFF, 'd'};
    // The held FF and the first byte here form one real FF, so two bytes in still give two bytes
    // out.
    auto second = decoder.decode(rest, sizeof rest, out);
    EXPECT_EQ(std::string(out, out + second.bytes), std::string("\xFF"
                                                                "d"));
    // The flags belong to one call: the break and bad byte of the first read are not reported
    // again.
    EXPECT_FALSE(second.broke);
    EXPECT_FALSE(second.bad_byte);
    // In place, as the device decodes straight into the ring.
    uint8_t buffer[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 'z'};
    // Each FF pair shrinks to one byte and the break to none, so eight bytes become three. Output
    // never gets ahead of input, which is what makes decoding in place possible.
    auto third = decoder.decode(buffer, sizeof buffer, buffer);
    EXPECT_EQ(std::string(buffer, buffer + third.bytes), std::string("\xFF\xFF"
                                                                     "z"));
    EXPECT_TRUE(third.broke);
}

// A read stops at a break: the bytes before it come now, the raw bytes after it are left where
// they were (also in place) for the next call, and a mark cut between reads still counts once.
TEST(MarkDecoder, StopsAtABreakAndLeavesWhatFollowsItUntouched) {
    MarkDecoder decoder;
    uint8_t buffer[] = {'a', 0xFF, 0xFF, 'b', 0xFF, 0x00, 0x00, 'c', 0xFF, 0x00, 0x00, 'd'};
    auto first = decoder.decode_to_break(buffer, sizeof buffer, buffer);
    EXPECT_EQ(std::string(buffer, buffer + first.bytes),
              "a\xFF"
              "b");
    EXPECT_TRUE(first.broke);
    EXPECT_EQ(first.consumed, 7u);
    EXPECT_EQ(buffer[7], 'c');  // untouched
    auto second = decoder.decode_to_break(buffer + 7, sizeof buffer - 7, buffer + 7);
    EXPECT_EQ(std::string(buffer + 7, buffer + 7 + second.bytes), "c");
    EXPECT_TRUE(second.broke);
    EXPECT_EQ(second.consumed, 4u);
    auto third = decoder.decode_to_break(buffer + 11, 1, buffer + 11);
    EXPECT_EQ(third.bytes, 1u);
    EXPECT_FALSE(third.broke);
    // A mark cut across reads: the break ends the second read at its last byte.
    MarkDecoder cut;
    const uint8_t start[] = {'x', 0xFF, 0x00};
    uint8_t out[4];
    auto head = cut.decode_to_break(start, sizeof start, out);
    EXPECT_EQ(head.bytes, 1u);
    EXPECT_FALSE(head.broke);
    const uint8_t rest[] = {0x00, 'y', 'z'};
    auto tail = cut.decode_to_break(rest, sizeof rest, out);
    EXPECT_EQ(tail.bytes, 0u);
    EXPECT_TRUE(tail.broke);
    EXPECT_EQ(tail.consumed, 1u);
}

// A \377 at the end of one read and a byte that makes it no mark at the start of the next: in
// place, the two bytes would overtake the input (the driver never sends this, but a decoder
// must not write past what it was given). The byte comes through, marked bad, as it does when
// both bytes come in one read.
TEST(MarkDecoder, AStrayMarkByteAcrossReadsNeverWritesPastTheInput) {
    MarkDecoder decoder;
    const uint8_t end_of_read[] = {'a', 0xFF};
    uint8_t out[2];
    // Only the a comes out; the FF waits inside the decoder.
    EXPECT_EQ(decoder.decode(end_of_read, sizeof end_of_read, out).bytes, 1u);
    uint8_t next[] = {'q', 'r', 's'};
    auto result = decoder.decode(next, sizeof next, next);
    // Giving out the held FF as well would make four bytes in a buffer of three. It is dropped and
    // only the flag tells of it.
    EXPECT_LE(result.bytes, sizeof next);
    EXPECT_EQ(std::string(next, next + result.bytes), "qrs");
    EXPECT_TRUE(result.bad_byte);
    // Within one read it decodes the same, so that how reads are cut never changes the data.
    MarkDecoder whole;
    uint8_t joined[] = {'a', 0xFF, 'q', 'r', 's'};
    auto one = whole.decode(joined, sizeof joined, joined);
    EXPECT_EQ(std::string(joined, joined + one.bytes), "aqrs");
    EXPECT_TRUE(one.bad_byte);
}

TEST(TermiosLine, PtyHasNoModemLinesSoCtsAndCarrierReadPresent) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    OpenPort open(pty.slave_name());
    EXPECT_TRUE(has(open.port.modem_status, ModemLines::cts | ModemLines::dcd));
    EXPECT_FALSE(open.port.fifo_found);  // no FIFO is claimed for a pty
}

TEST(TermiosLine, CloseRestoresTheSettingsItFound) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    pty.set_line(B19200, CS7 | PARENB);
    // The settings are read back rather than taken from the request, since the pty changes the
    // character format it is given.
    termios before = pty.slave_settings();
    {
        OpenPort open(pty.slave_name());
        termios during = pty.slave_settings();
        // In canonical mode the line would hold bytes back until a line end came.
        EXPECT_FALSE(during.c_lflag & ICANON);
        // A pty has no parity, framing or break conditions to mark, and marking is slow.
        EXPECT_FALSE(during.c_iflag & (PARMRK | INPCK));
    }
    // Read only after the inner block has closed the port, as the restoring happens there.
    termios after = pty.slave_settings();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

TEST(TermiosLine, EveryByteValueArrivesOnceIncludingTheMarkByte) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    OpenPort open(pty.slave_name());
    // Every value once, then the mark byte in the runs that a decoder could mistake. Built at
    // its full size: GCC 12 at -O3 warns (falsely) about an insert that grows the vector.
    const uint8_t mark_runs[] = {0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x00};
    std::vector<uint8_t> bytes(256 + sizeof mark_runs);
    std::iota(bytes.begin(), bytes.begin() + 256, 0);
    std::copy(std::begin(mark_runs), std::end(mark_runs), bytes.begin() + 256);
    pty.write_master(bytes);
    ASSERT_TRUE(eventually(open.port, [&] { return rx_waiting(open.port) >= bytes.size(); }));
    std::vector<uint8_t> got(bytes.size());
    EXPECT_EQ(port_read_block(open.port, got.data(), static_cast<uint16_t>(got.size())),
              static_cast<int>(bytes.size()));
    EXPECT_EQ(got, bytes);
    EXPECT_FALSE(any(open.port.line_status));
}

TEST(TermiosLine, AMegabyteEachWayArrivesWholeThroughTheRings) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    OpenPort open(pty.slave_name(), 31000, 31000);
    std::vector<uint8_t> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);

    // Far end to program: the program reads slowly; nothing may be lost (a pty waits for us).
    std::thread writer([&] { pty.write_master(data); });
    std::vector<uint8_t> got;
    got.reserve(data.size());
    uint8_t block[15000];
    EXPECT_TRUE(eventually(open.port, [&] {
        for (int n; (n = port_read_block(open.port, block, sizeof block)) > 0;)
            got.insert(got.end(), block, block + n);
        return got.size() >= data.size();
    }));
    writer.join();
    EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
    EXPECT_FALSE(has(open.port.line_status, LineConditions::ring_full));

    // Program to far end, a block at a time as the sender queues them.
    std::vector<uint8_t> seen;
    std::thread reader([&] { seen = pty.read_master(data.size(), 5000); });
    size_t sent = 0;
    EXPECT_TRUE(eventually(open.port, [&] {
        for (;;) {
            uint16_t n = static_cast<uint16_t>(std::min<size_t>(15000, data.size() - sent));
            if (n == 0 || open.port.tx_free < n) break;
            if (port_write_block(open.port, data.data() + sent, n) < 0) return true;
            sent += n;
        }
        return sent >= data.size();
    }));
    reader.join();
    EXPECT_TRUE(seen == data) << "seen " << seen.size() << " bytes";
    EXPECT_TRUE(
        eventually(open.port, [&] { return has(open.port.tx_state, TransmitState::ring_empty); }));
    EXPECT_EQ(open.port.tx_free, 31000);
}

TEST(TermiosLine, ArrivalsBelowTheWakeLevelDoNotWakeTheProgram) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    OpenPort open(pty.slave_name(), 31000, 500);
    PortEngine& engine = *open.port.engine;
    auto notified = [&](int ms) {
        pollfd fd{engine.notify_fd(), POLLIN, 0};
        return poll(&fd, 1, ms) == 1;
    };
    // Bytes below the level are news nobody is told of, which is the point here: the ring is
    // looked at every millisecond instead, within the hang guard.
    auto settle = [&](uint16_t waiting) {
        const auto until = std::chrono::steady_clock::now() + test::kHangGuard;
        while (rx_waiting(open.port) != waiting && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(rx_waiting(open.port), waiting);
    };
    port_set_rx_wake_level(open.port, 100);
    // Whatever the change itself stirs up is over before the quiet that is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    engine.clear_notification();

    pty.write_master(std::vector<uint8_t>(60, 0x41));
    settle(60);
    EXPECT_FALSE(notified(100)) << "60 bytes woke a program that waits for 100";
    pty.write_master(std::vector<uint8_t>(40, 0x42));
    settle(100);
    EXPECT_TRUE(notified(1000)) << "the 100th byte did not wake the program";

    // Back at 1, every arrival wakes it again.
    port_set_rx_wake_level(open.port, 1);
    engine.clear_notification();
    pty.write_master({0x43});
    EXPECT_TRUE(notified(1000));
    settle(101);
    uint8_t block[101];
    EXPECT_EQ(port_read_block(open.port, block, sizeof block), 101);
    EXPECT_EQ(block[0], 0x41);
    EXPECT_EQ(block[99], 0x42);
    EXPECT_EQ(block[100], 0x43);
}

TEST(TermiosLine, LastByteQueuedBeforeCloseReachesTheFarEnd) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    {
        OpenPort open(pty.slave_name());
        // The byte may still be in the ring when the destructor runs, so the close has to send
        // what is queued before it lets the device go.
        port_put_byte(open.port, 0x14);
    }  // closed at once, as the end of a run does
    EXPECT_EQ(pty.read_master(1), std::vector<uint8_t>{0x14});
}

TEST(TermiosLine, FarEndHangingUpDropsTheCarrierUnlessLocal) {
    for (const char* option : {"", "?local"}) {
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        OpenPort open(pty.slave_name() + option);
        pty.close_master();
        bool local = *option != 0;
        if (local) {
            // Nothing is to change: the pause is the chance for a wrong change to show.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(has(open.port.modem_status, ModemLines::dcd)) << option;
        } else {
            EXPECT_TRUE(eventually(open.port,
                                   [&] { return !has(open.port.modem_status, ModemLines::dcd); }));
        }
    }
}

TEST(TermiosLine, OpenFailuresNameTheDeviceAndTheReason) {
    std::string error;
    EXPECT_EQ(open_line_device("/dev/orva-no-such-tty", error), nullptr);
    EXPECT_EQ(error, "cannot open /dev/orva-no-such-tty: No such file or directory");

    // This one opens without trouble, so it is refused for not being a terminal.
    EXPECT_EQ(open_line_device("/dev/null", error), nullptr);
    EXPECT_EQ(error, "cannot use /dev/null: not a serial device");

    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto first = open_line_device(pty.slave_name(), error);
    ASSERT_NE(first, nullptr) << error;
    // The first device is still held here, and that alone makes the second open fail. The reset
    // below must come before the last open.
    EXPECT_EQ(open_line_device(pty.slave_name(), error), nullptr);
    EXPECT_NE(error.find(pty.slave_name()), std::string::npos) << error;
    first.reset();
    EXPECT_NE(open_line_device(pty.slave_name(), error), nullptr) << error;  // free again
}

TEST(TermiosLine, PortOptionsAreCheckedBeforeTheDeviceIsTouched) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    std::string error;
    EXPECT_EQ(open_line_device(pty.slave_name() + "?fast", error), nullptr);
    EXPECT_NE(error.find("unknown option \"fast\""), std::string::npos) << error;
    EXPECT_EQ(open_line_device(pty.slave_name() + "?local&rate=9600", error), nullptr);
    EXPECT_NE(error.find("tcp://"), std::string::npos) << error;
    // A device path is the line itself: there is nothing to pace.
    EXPECT_EQ(open_line_device(pty.slave_name() + "?unpaced", error), nullptr);
    EXPECT_NE(error.find("rfc2217:// and tcp://"), std::string::npos) << error;
    EXPECT_NE(open_line_device(pty.slave_name() + "?local", error), nullptr) << error;
}

TEST(TermiosLine, IdleWaitByteCostsAlmostNoCpu) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto ctx = std::make_unique<RunContext>();
    auto clock = make_monotonic_clock();
    test::ScriptedKeyboard keyboard;
    ctx->clock = clock.get();
    ctx->keyboard = &keyboard;
    ctx->port = std::make_unique<SerialPort>();
    ctx->port->device_name = pty.slave_name();
    ASSERT_EQ(port_alloc_buffers(*ctx->port, 31000, 500), 1);
    ASSERT_EQ(port_open(*ctx->port), 0) << ctx->port->open_error;
    tick_hook(*clock, 1);

    timespec cpu0, cpu1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    auto wall0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_byte(link_of(*ctx), 30), kWaitTimeout);  // 54 ticks, about 3 s
    auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    double cpu = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) +
                 static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) * 1e-9;
    EXPECT_NEAR(wall, 54 / kTicksPerSecond, 0.3);
    EXPECT_LT(cpu, 0.05 * wall) << "cpu " << cpu << " s over " << wall << " s";
    RecordProperty("idle_cpu_seconds", std::to_string(cpu));
    std::printf("idle wait_byte: %.4f s CPU over %.3f s\n", cpu, wall);
    port_close(*ctx->port);
}

}  // namespace
}  // namespace orva
