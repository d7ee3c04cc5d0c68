// The port engine's I/O thread, on a socketpair standing in for a line with modem lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/run_context.h"
#include "line/port_engine.h"
#include "line/serial_port.h"
#include "platform/tick_clock.h"
#include "support/fd_line.h"
#include "support/scripted_keyboard.h"
#include "wait/idle_wait.h"
#include "wait/wait_byte.h"

namespace orva {
namespace {

// What the far end `fd` receives within `ms`, up to `n` bytes.
std::string read_far_end(int fd, size_t n, int ms) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
        char buffer[4096];
        ssize_t k = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (k > 0)
            got.append(buffer, static_cast<size_t>(k));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
}

class ThreadedPort : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        ctx_.clock = clock_.get();
        ctx_.keyboard = &keyboard_;
        ctx_.port = std::make_unique<SerialPort>();
        // The line's modem status is the test's to set; it signals nothing, so the engine
        // polls it.
        ctx_.port->open_device = [this](const std::string&, std::string&) {
            return std::make_unique<test::FdLine>(fds_[0], probe_);
        };
        ASSERT_EQ(port_alloc_buffers(*ctx_.port, 1000, 1000), 1);
        ASSERT_EQ(port_open(*ctx_.port), 0);
        tick_hook(*clock_, 1);
    }
    void TearDown() override {
        port_close(*ctx_.port);
        close(fds_[1]);
    }
    SerialPort& port() { return *ctx_.port; }
    // What the far end has received so far.
    std::string far_end_read() {
        char buffer[256];
        ssize_t n = recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

    int fds_[2] = {-1, -1};
    std::shared_ptr<test::FdLineProbe> probe_ = std::make_shared<test::FdLineProbe>();
    std::atomic<uint8_t>& modem_ = probe_->modem;
    std::unique_ptr<TickClock> clock_ = make_monotonic_clock();
    test::ScriptedKeyboard keyboard_;
    RunContext ctx_;
};

TEST_F(ThreadedPort, AByteWakesAWaitAtOnceNotAtTheNextTick) {
    auto slow = make_monotonic_clock(0.05);  // a tick every 1.1 s
    ctx_.clock = slow.get();
    tick_hook(*slow, 1);
    std::thread far_end([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        ASSERT_EQ(::write(fds_[1], "\x15", 1), 1);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_byte(ctx_, 40), 0x15);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    far_end.join();
    EXPECT_GT(waited, 0.1);
    EXPECT_LT(waited, 0.6);  // a wait that only woke on ticks would take 1.1 s
    ctx_.clock = clock_.get();
}

TEST_F(ThreadedPort, CtsLowHoldsTransmissionUntilTheLineRises) {
    port_set_handshake(port(), kModemCts);
    modem_ = kModemDsr | kModemDcd;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the engine sees CTS drop
    port_write_block(port(), reinterpret_cast<const uint8_t*>("held"), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(far_end_read(), "");
    EXPECT_TRUE(port().tx_state & kTxHeldByCts);
    EXPECT_EQ(port().tx_free, 996);
    modem_ = kModemCts | kModemDsr | kModemDcd;
    // idle_wait wakes for the change; the held bytes leave by themselves.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!(port().tx_state & kTxRingEmpty) && std::chrono::steady_clock::now() < until)
        idle_wait(ctx_);
    EXPECT_TRUE(port().tx_state & kTxRingEmpty);
    EXPECT_FALSE(port().tx_state & kTxHeldByCts);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(far_end_read(), "held");
}

TEST_F(ThreadedPort, CarrierLossIsSeenWithoutAnyTraffic) {
    EXPECT_FALSE(port().line_status & kLineNoCarrier);
    modem_ = kModemCts | kModemDsr;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!(port().line_status & kLineNoCarrier) && std::chrono::steady_clock::now() < until)
        idle_wait(ctx_);
    EXPECT_TRUE(port().line_status & kLineNoCarrier);
    EXPECT_FALSE(port().modem_status & kModemDcd);
}

// Blocks queued while the line is full wait for it to take more; each would otherwise wake the
// I/O thread only to find the line still full.
TEST(ThreadedPortOnAFullLine, BytesQueuedWhileTheThreadWaitsForRoomDoNotWakeIt) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    const std::string filler(1024, 'f');
    size_t filled = 0;
    for (ssize_t n; (n = ::send(fds[0], filler.data(), filler.size(), 0)) > 0;)
        filled += static_cast<size_t>(n);
    auto probe = std::make_shared<test::FdLineProbe>();
    SerialPort port;
    port.open_device = [&](const std::string&, std::string&) {
        return std::make_unique<test::FdLine>(fds[0], probe, -1);  // no modem lines to poll
    };
    ASSERT_EQ(port_alloc_buffers(port, 1000, 1000), 1);
    ASSERT_EQ(port_open(port), 0);

    std::string queued;
    for (int piece = 0; piece < 20; ++piece) {
        const std::string bytes(10, static_cast<char>('a' + piece));
        ASSERT_GE(port_write_block(port, reinterpret_cast<const uint8_t*>(bytes.data()), 10), 0);
        queued += bytes;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The first block finds the thread idle and wakes it; it then waits for room.
    EXPECT_LE(probe->write_calls.load(), 3);

    const std::string got = read_far_end(fds[1], filled + queued.size(), 5000);
    port_close(port);
    close(fds[1]);
    EXPECT_EQ(got.substr(filled), queued);
}

// A line whose modem lines need no polling: the thread wakes only for the line and for us.
class QuietThreadedPort : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        port_.open_device = [this](const std::string&, std::string&) {
            return std::make_unique<test::FdLine>(fds_[0], probe_, -1);
        };
        ASSERT_EQ(port_alloc_buffers(port_, 1000, 1000), 1);
        ASSERT_EQ(port_open(port_), 0);
    }
    void TearDown() override {
        probe_->release_writes();
        port_close(port_);
        close(fds_[1]);
    }
    int write(const std::string& bytes) {
        return port_write_block(port_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                static_cast<uint16_t>(bytes.size()));
    }

    int fds_[2] = {-1, -1};
    std::shared_ptr<test::FdLineProbe> probe_ = std::make_shared<test::FdLineProbe>();
    SerialPort port_;
};

// The receiver sets a block's level before each block and 1 after it. Without a low-water mark
// in force the thread waits for any byte whatever the level, so there is nothing to wake it for.
TEST_F(QuietThreadedPort, ALowerWakeLevelLeavesAThreadWithoutAMarkAsleep) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int before = probe_->read_questions.load();
    for (int block = 0; block < 50; ++block) {
        port_set_rx_wake_level(port_, 900);
        port_set_rx_wake_level(port_, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LE(probe_->read_questions.load() - before, 2);

    ASSERT_EQ(send(fds_[1], "x", 1, 0), 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (rx_waiting(port_) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(rx_waiting(port_), 1) << "a byte still wakes it";
}

// The thread makes its system calls without the ring's lock: the program is not held up by
// them, and a flush waits until the call under way has finished with the ring's bytes.
TEST_F(QuietThreadedPort, TheProgramQueuesWhileTheThreadIsInsideADeviceWrite) {
    probe_->hold_writes();
    const std::string first(100, 'a');
    ASSERT_GE(write(first), 0);
    ASSERT_TRUE(probe_->wait_until_write_held(2000));

    auto queued = std::async(std::launch::async, [&] { return write(std::string(100, 'b')); });
    ASSERT_EQ(queued.wait_for(std::chrono::seconds(1)), std::future_status::ready)
        << "queueing waited for the device";
    EXPECT_EQ(queued.get(), 800) << "the free room after both";

    auto flushed = std::async(std::launch::async, [&] { port_flush_tx(port_); });
    EXPECT_EQ(flushed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "a flush cleared the ring under a write that was still reading it";
    probe_->release_writes();
    ASSERT_EQ(flushed.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(read_far_end(fds_[1], 200, 300), first)
        << "the write under way whole, and nothing flushed";
    EXPECT_EQ(port_.tx_free.load(), 1000);
}

// The ring reads empty only once the device says nothing it took is still queued short of the
// line. The system tells no one when that queue empties: the thread looks again on its own, not
// at every pass nor in a spin, and tells the program, whose drain wait looks only at news.
TEST_F(QuietThreadedPort, TheRingReadsEmptyOnlyOnceTheDeviceQueueIsEmpty) {
    using namespace std::chrono_literals;
    probe_->queued = 300;
    ASSERT_GE(write(std::string(100, 'q')), 0);
    ASSERT_EQ(read_far_end(fds_[1], 100, 2000).size(), 100u);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(port_.tx_state.load() & kTxRingEmpty);
    EXPECT_EQ(port_.tx_device_queued.load(), 300u);

    const int looks = probe_->queue_looks.load();
    std::this_thread::sleep_for(300ms);
    const int looked = probe_->queue_looks.load() - looks;
    EXPECT_GE(looked, 2) << "the thread looks again on its own";
    EXPECT_LE(looked, 12) << "a queue that does not move is looked at less and less often";
    EXPECT_FALSE(port_.tx_state.load() & kTxRingEmpty);

    port_.engine->clear_notification();
    const auto emptied = std::chrono::steady_clock::now();
    probe_->queued = 0;
    pollfd told{port_.engine->notify_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&told, 1, 2000), 1) << "the program is told";
    const auto after = std::chrono::steady_clock::now() - emptied;
    EXPECT_TRUE(port_.tx_state.load() & kTxRingEmpty);
    EXPECT_EQ(port_.tx_device_queued.load(), 0u);
    EXPECT_LT(after, 250ms);
}

}  // namespace
}  // namespace orva
