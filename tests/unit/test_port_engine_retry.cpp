// The I/O thread on a device that keeps its driver's queue short: the descriptor always shows
// writable, and the device says when it takes more (LineDevice::output_retry_ms).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line/port_engine.h"
#include "line/serial_port.h"
#include "platform/linux/termios_device.h"
#include "platform/tcp_socket.h"
#include "support/event_wait.h"

namespace orva {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A line with its modem lines up and nothing to do for the commands: the cases below add
// only what they are about.
class QuietLine : public LineDevice {
  public:
    ModemLines modem_status() override {
        return ModemLines::cts | ModemLines::dsr | ModemLines::dcd;
    }
    void set_rts(bool) override {}
    void set_dtr(bool) override {}
    void set_break(bool) override {}
    void flush_input() override {}
    void flush_output() override {}
    void drain(int) override {}
    std::string line_params() override { return "115200N81"; }
};

// Opens `port` on a `Line` made from `args` (kept by reference), with rings of these sizes.
template <class Line, class... Args>
void open_on(SerialPort& port, uint16_t rx_size, uint16_t tx_size, Args&... args) {
    port.open_device = [&args...](const std::string&, std::string&) {
        return std::make_unique<Line>(args...);
    };
    ASSERT_EQ(port_alloc_buffers(port, rx_size, tx_size), 1);
    ASSERT_EQ(port_open(port), 0);
}

// Takes at most kBurst bytes every kPeriod, as a UART whose driver queue is bounded does.
class ShortQueueLine final : public QuietLine {
  public:
    static constexpr size_t kBurst = 8;
    static constexpr auto kPeriod = 5ms;

    ShortQueueLine(int fd, std::atomic<int>& writes) : fd_(fd), writes_(writes) {}
    ~ShortQueueLine() override { close(fd_); }

    int read_fd() const override { return fd_; }
    LineInput read(uint8_t* dst, size_t cap) override {
        LineInput in;
        ssize_t n = recv(fd_, dst, cap, MSG_DONTWAIT);
        if (n > 0) in.bytes = static_cast<size_t>(n);
        return in;
    }
    ssize_t write(const uint8_t* src, size_t n) override {
        std::lock_guard lock(mu_);
        ++writes_;
        retry_ms_ = -1;
        const auto now = Clock::now();
        if (now < next_) {
            retry_ms_ =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_ - now).count());
            return 0;
        }
        n = std::min(n, kBurst);
        ssize_t k = send(fd_, src, n, MSG_DONTWAIT);
        if (k > 0) {
            next_ = now + kPeriod;
            retry_ms_ = static_cast<int>(std::chrono::milliseconds(kPeriod).count());
        }
        return k < 0 ? 0 : k;
    }
    int output_retry_ms() const override {
        std::lock_guard lock(mu_);
        return retry_ms_;
    }

  private:
    const int fd_;
    std::atomic<int>& writes_;
    mutable std::mutex mu_;
    Clock::time_point next_{};
    int retry_ms_ = -1;
};

TEST(EngineOutputRetry, ADeviceThatHoldsItsQueueShortIsRetriedOnItsTimerNotInALoop) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::atomic<int> writes{0};
    SerialPort port;
    ASSERT_NO_FATAL_FAILURE(open_on<ShortQueueLine>(port, 1000, 1000, fds[0], writes));

    const std::string text(400, 'x');
    const auto start = Clock::now();
    // The call answers with the ring's free space after the block.
    ASSERT_GE(port_write_block(port, reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<uint16_t>(text.size())),
              0);
    const std::string got = test::read_bytes(fds[1], text.size());
    const auto took = Clock::now() - start;
    port_close(port);
    close(fds[1]);

    EXPECT_EQ(got, text);
    // 50 bursts, each about 5 ms after the one before: kept up with, not overslept.
    const int bursts = static_cast<int>(text.size() / ShortQueueLine::kBurst);
    EXPECT_LT(took, bursts * ShortQueueLine::kPeriod * 3);
    // About one call a burst; a thread polling a descriptor that is always writable makes
    // thousands.
    EXPECT_LT(writes.load(), bursts * 4);
}

// Counts the program's wake-ups, with the engine's level at `level`, while 400 bytes leave a
// 1000-byte ring 8 at a time: each one with less than `block` bytes of room free woke a program
// waiting for a block's room for nothing.
int wakes_short_of(uint16_t block, uint16_t level) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::atomic<int> writes{0};
    SerialPort port;
    open_on<ShortQueueLine>(port, 1000, 1000, fds[0], writes);
    PortEngine& engine = *port.engine;
    const std::string text(400, 'x');
    // The level first: a write the thread makes before it would be heard of at level 1.
    port_set_tx_wake_level(port, level);
    port_write_block(port, reinterpret_cast<const uint8_t*>(text.data()), 400);
    int early = 0;
    const auto start = Clock::now();
    while (!has(port.tx_state, TransmitState::ring_empty) && Clock::now() - start < 5s) {
        pollfd news{engine.notify_fd(), POLLIN, 0};
        if (poll(&news, 1, 100) == 1) {
            engine.clear_notification();
            if (port.tx_free.load() < block) ++early;
        }
        char sink[512];
        while (recv(fds[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    EXPECT_TRUE(has(port.tx_state, TransmitState::ring_empty));
    port_close(port);
    close(fds[1]);
    return early;
}

TEST(EngineTransmitWakeLevel, WritesShortOfTheLevelDoNotWakeTheProgram) {
    EXPECT_GT(wakes_short_of(800, 1), 10);  // without a level it hears of every write
    EXPECT_EQ(wakes_short_of(800, 800), 0);
    EXPECT_EQ(wakes_short_of(1000, 1000), 0);  // a whole ring's room: the ring gone empty
}

// A peer that takes nothing: neither the ring nor the device ever empties.
class RefusingLine final : public QuietLine {
  public:
    explicit RefusingLine(std::atomic<int>& drain_limit_ms) : drain_limit_ms_(drain_limit_ms) {}
    int read_fd() const override { return -1; }
    LineInput read(uint8_t*, size_t) override { return {}; }
    ssize_t write(const uint8_t*, size_t) override { return 0; }
    int output_retry_ms() const override { return 20; }
    // Waits as long as it is allowed, as a device whose peer never acknowledges does.
    void drain(int limit_ms) override {
        drain_limit_ms_ = limit_ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(limit_ms, 5000)));
    }

  private:
    std::atomic<int>& drain_limit_ms_;
};

TEST(EngineClose, APeerThatTakesNothingCostsTheCloseItsBoundOnceNotTwice) {
    std::atomic<int> drain_limit_ms{-1};
    SerialPort port;
    ASSERT_NO_FATAL_FAILURE(open_on<RefusingLine>(port, 1000, 1000, drain_limit_ms));
    const std::string text(100, 'x');
    port_write_block(port, reinterpret_cast<const uint8_t*>(text.data()),
                     static_cast<uint16_t>(text.size()));

    const auto start = Clock::now();
    port.engine->detach(300);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 250ms) << "the queued bytes were given their chance";
    EXPECT_LT(took, 500ms) << "the drain waited a bound of its own after the close's";
    EXPECT_GE(drain_limit_ms.load(), 0);
    EXPECT_LE(drain_limit_ms.load(), 300);
}

// The far end of a socket as a line that waits for the reader (as a pty or a TCP peer does),
// counting the reads; what it is sent is taken and dropped.
class CountedReadLine : public QuietLine {
  public:
    CountedReadLine(int fd, std::atomic<int>& reads) : fd_(fd), reads_(reads) {}
    ~CountedReadLine() override { close(fd_); }
    int read_fd() const override { return fd_; }
    LineInput read(uint8_t* dst, size_t cap) override {
        ++reads_;
        LineInput in;
        ssize_t n = recv(fd_, dst, cap, MSG_DONTWAIT);
        if (n > 0) in.bytes = static_cast<size_t>(n);
        return in;
    }
    ssize_t write(const uint8_t*, size_t n) override { return static_cast<ssize_t>(n); }
    bool flow_controlled() const override { return true; }

  protected:
    const int fd_;

  private:
    std::atomic<int>& reads_;
};

// A tty-like line whose own mark cannot hold back more than 255 bytes: it tells the engine how
// long a larger batch takes at its rate.
class PacedLine : public CountedReadLine {
  public:
    static constexpr unsigned kBytesPerSecond = 11520;  // 115200 bit/s

    PacedLine(int fd, std::atomic<int>& reads, std::atomic<int>* marks_above_one = nullptr)
        : CountedReadLine(fd, reads), marks_above_one_(marks_above_one) {}
    int input_batch_ms(size_t bytes) const override {
        return bytes <= 255 ? -1 : static_cast<int>(bytes * 1000 / kBytesPerSecond);
    }
    // As a tty's VMIN: at most 255 held back.
    bool set_input_low_water(size_t bytes) override {
        const size_t mark = std::min<size_t>(bytes, 255);
        if (mark > 1 && marks_above_one_) ++*marks_above_one_;
        return mark > 1;
    }

  private:
    std::atomic<int>* marks_above_one_;
};

// A second of a line paced at 115200 bit/s, as the cable delivers it: 23 bytes every 2 ms,
// numbered so that a byte out of place shows.
std::vector<uint8_t> send_a_paced_second(int fd) {
    std::vector<uint8_t> sent;
    const auto start = Clock::now();
    for (int slice = 0; slice < 500; ++slice) {
        uint8_t piece[23];
        for (auto& b : piece) b = static_cast<uint8_t>(sent.size() + (&b - piece));
        EXPECT_EQ(send(fd, piece, sizeof piece, 0), 23);
        sent.insert(sent.end(), piece, piece + sizeof piece);
        std::this_thread::sleep_until(start + (slice + 1) * 2ms);
    }
    return sent;
}

// The program takes exactly `sent` out of the ring, in order.
void expect_ring_holds(SerialPort& port, const std::vector<uint8_t>& sent) {
    std::vector<uint8_t> got(sent.size());
    ASSERT_EQ(port_read_block(port, got.data(), static_cast<uint16_t>(got.size())),
              static_cast<int>(got.size()));
    EXPECT_EQ(got, sent);
}

// A `Line` on one end of a socketpair waits for a 12000-byte block, and a paced second is
// trickled into it from the other end (fds_[1]): everything is in within one look of the last
// piece, and at about one read each 50 ms (a read at every piece would be 500).
class BlockWaitTrickle : public ::testing::Test {
  protected:
    ~BlockWaitTrickle() override {
        port_close(port_);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    template <class Line>
    void trickle() {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        ASSERT_NO_FATAL_FAILURE(open_on<Line>(port_, 20000, 1000, fds_[0], reads_));
        port_set_rx_wake_level(port_, 12000);
        sent_ = send_a_paced_second(fds_[1]);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(rx_waiting(port_), sent_.size());
        EXPECT_LE(reads_.load(), 60);
    }

    int fds_[2] = {-1, -1};
    std::atomic<int> reads_{0};
    SerialPort port_;
    std::vector<uint8_t> sent_;
};

TEST_F(BlockWaitTrickle, ALongWaitOnASlowLineIsReadOnATimerNotAtEveryPiece) {
    ASSERT_NO_FATAL_FAILURE(trickle<PacedLine>());
    EXPECT_GE(reads_.load(), 10) << "the line was not read while the wait went on";

    // A tail below the mark is seen within a look too.
    const int before = rx_waiting(port_);
    ASSERT_EQ(send(fds_[1], "tail", 4, 0), 4);
    const auto sent_at = Clock::now();
    while (rx_waiting(port_) < before + 4 && Clock::now() - sent_at < 1s)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rx_waiting(port_), before + 4);
    EXPECT_LT(Clock::now() - sent_at, 120ms);
    std::vector<uint8_t> with_tail = sent_;
    with_tail.insert(with_tail.end(), {'t', 'a', 'i', 'l'});
    expect_ring_holds(port_, with_tail);
}

// The same line, but its first read starts late, as when the system keeps the I/O thread from
// running for a while: the read then finds more than one look's worth.
class LateOnceLine final : public PacedLine {
  public:
    LateOnceLine(int fd, std::atomic<int>& reads) : PacedLine(fd, reads) {}
    LineInput read(uint8_t* dst, size_t cap) override {
        if (!late_) {
            late_ = true;
            std::this_thread::sleep_for(150ms);
        }
        return PacedLine::read(dst, cap);
    }

  private:
    bool late_ = false;
};

// Taken for a fast line, it would be read at every piece from then on: hundreds of reads.
TEST_F(BlockWaitTrickle, ALateLookIsNotTakenForALineFasterThanItsRate) {
    ASSERT_NO_FATAL_FAILURE(trickle<LateOnceLine>());
    expect_ring_holds(port_, sent_);
}

// A line whose rate says 115200 but which delivers as fast as it is read (an unpaced pty, an
// emulator's port) is not held to its rate by the timer.
TEST(EngineBatchRead, ALineFasterThanItsRateIsNotHeldToIt) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int small = 4096;  // the far end can get only this far ahead of the reader
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::atomic<int> reads{0}, marks_above_one{0};
    std::atomic<int>* counting = &marks_above_one;
    SerialPort port;
    ASSERT_NO_FATAL_FAILURE(open_on<PacedLine>(port, 20000, 1000, fds[0], reads, counting));

    const size_t total = 400000;  // 35 s at the line's rate
    std::thread far([&] {
        std::vector<uint8_t> block(1000, 0x5a);
        for (size_t sent = 0; sent < total; sent += block.size())
            if (send(fds[1], block.data(), block.size(), 0) <= 0) return;
    });
    const auto start = Clock::now();
    size_t got = 0;
    std::vector<uint8_t> chunk(10000);
    while (got < total && Clock::now() - start < 10s) {
        port_set_rx_wake_level(port, 10000);
        // The block's last byte wakes the program.
        test::until_notified(
            *port.engine, [&] { return rx_waiting(port) >= 10000; },
            std::chrono::duration_cast<std::chrono::milliseconds>(start + 10s - Clock::now()));
        port_set_rx_wake_level(port, 1);
        got += static_cast<size_t>(std::max(0, port_read_block(port, chunk.data(), 10000)));
    }
    const auto took = Clock::now() - start;
    far.join();
    port_close(port);
    close(fds[1]);
    EXPECT_EQ(got, total);
    // Held to a read every 50 ms it takes about 3 s; at its own pace, under a tenth of that.
    EXPECT_LT(took, 1500ms);
    // Such a line has bytes waiting at every look, so no mark is set: with one, a tty hands
    // them out 64 at a time (400,000 reads for 64 MiB over an unpaced pty).
    EXPECT_EQ(marks_above_one.load(), 0);
}

// A socket's mark, held back by the kernel as the network devices hold it; keeps the largest
// mark asked for.
class SocketMarkLine final : public CountedReadLine {
  public:
    SocketMarkLine(int fd, int look_ms, std::atomic<int>& reads, std::atomic<size_t>& largest)
        : CountedReadLine(fd, reads), look_ms_(look_ms), largest_(largest) {}
    bool set_input_low_water(size_t bytes) override {
        if (bytes > largest_) largest_ = bytes;
        return set_receive_low_water(fd_, bytes);
    }
    int mark_look_ms() const override { return look_ms_; }

  private:
    const int look_ms_;
    std::atomic<size_t>& largest_;
};

// A connected pair of loopback TCP sockets: unlike a socketpair, its poll honours SO_RCVLOWAT.
bool tcp_pair(int fds[2]) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
              listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    fds[1] = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
    ok = ok && fds[1] >= 0 && connect(fds[1], reinterpret_cast<sockaddr*>(&addr), len) == 0;
    fds[0] = ok ? accept(listener, nullptr, nullptr) : -1;
    if (listener >= 0) close(listener);
    int one = 1;
    if (fds[1] >= 0) setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return ok && fds[0] >= 0;
}

struct MarkLookCase {
    int look_ms;               // what the device asks for; -1 for the engine's own
    int min_reads, max_reads;  // in a second of trickle
    int tail_ms;               // a tail below the mark reaches the ring within this
};

TEST(EngineMarkLook, BelowAMarkTheDeviceHoldsTheLineIsReadAtTheDevicesPace) {
    const MarkLookCase cases[] = {
        {-1, 12, 40, 150},  // inside a 55 ms tick
        {200, 2, 9, 400},   // the RFC 2217 device's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("look " + std::to_string(c.look_ms) + " ms");
        int fds[2];
        ASSERT_TRUE(tcp_pair(fds));
        std::atomic<int> reads{0};
        std::atomic<size_t> largest{0};
        int look = c.look_ms;
        SerialPort port;
        ASSERT_NO_FATAL_FAILURE(
            open_on<SocketMarkLine>(port, 20000, 1000, fds[0], look, reads, largest));
        port_set_rx_wake_level(port, 12000);

        std::vector<uint8_t> sent = send_a_paced_second(fds[1]);
        const int trickle_reads = reads.load();
        EXPECT_GE(trickle_reads, c.min_reads) << "the line was not read while the wait went on";
        EXPECT_LE(trickle_reads, c.max_reads);
        // The socket holds back what the wait still needs (the thread hears of the level with
        // the first bytes), not a tty's tenth of a second.
        EXPECT_GT(largest.load(), 11000u);

        // What is below the mark after the trickle, and a short tail after it, both come in.
        auto arrived_within = [&](size_t n, int ms) {
            const auto from = Clock::now();
            while (static_cast<size_t>(rx_waiting(port)) < n &&
                   Clock::now() - from < std::chrono::milliseconds(ms))
                std::this_thread::sleep_for(1ms);
            return static_cast<size_t>(rx_waiting(port)) == n;
        };
        ASSERT_TRUE(arrived_within(sent.size(), c.tail_ms));
        ASSERT_EQ(send(fds[1], "tail", 4, 0), 4);
        sent.insert(sent.end(), {'t', 'a', 'i', 'l'});
        EXPECT_TRUE(arrived_within(sent.size(), c.tail_ms)) << "the tail was held back";
        expect_ring_holds(port, sent);
        port_close(port);
        close(fds[1]);
    }
}

struct RoomCase {
    long queued;
    unsigned long rate;
    size_t room;
    int retry_ms;  // when room is 0
};

TEST(DriverRoom, KeepsAFewMillisecondsOfLineTimeAndSaysWhenToLookAgain) {
    const RoomCase cases[] = {
        {0, 115200, 115, -1},    // 10 ms at 11520 bytes/s
        {100, 115200, 15, -1},   //
        {115, 115200, 0, 5},     // full: again once half has gone, (115 - 57) / 11.5 ms
        {4096, 115200, 0, 350},  // a page left by another program: until it is near done
        {0, 3000000, 3000, -1},  //
        {0, 9600, 16, -1},       // at least a FIFO's load on a slow line
        {16, 9600, 0, 8},        // (16 - 8) bytes at 960 bytes/s
        {100000, 300, 0, 1000},  // never more than a second between looks
        {0, 0, 16, -1},          // a line of unknown rate
    };
    for (const auto& c : cases) {
        int retry = -1;
        EXPECT_EQ(driver_room(c.queued, c.rate, retry), c.room)
            << c.queued << " queued at " << c.rate;
        EXPECT_EQ(retry, c.retry_ms) << c.queued << " queued at " << c.rate;
    }
}

}  // namespace
}  // namespace orva
