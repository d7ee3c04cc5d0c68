// The port engine's I/O thread, on a socketpair standing in for a line with modem lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "core/run_context.h"
#include "exit/run_link.h"
#include "line/port_engine.h"
#include "line/serial_port.h"
#include "platform/tick_clock.h"
#include "support/event_wait.h"
#include "support/fd_line.h"
#include "support/scripted_keyboard.h"
#include "wait/idle_wait.h"
#include "wait/wait_byte.h"

namespace orva {
namespace {

using test::kHangGuard;
using test::read_bytes;
using test::read_waiting;
using test::until_notified;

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
    // Idle waits until `done`; each wakes for the engine's news, the keyboard or a tick.
    bool until_idle(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            idle_wait(link_of(ctx_));
        }
        return true;
    }

    int fds_[2] = {-1, -1};
    std::shared_ptr<test::FdLineProbe> probe_ = std::make_shared<test::FdLineProbe>();
    AtomicFlags<ModemLines>& modem_ = probe_->modem;
    std::unique_ptr<TickClock> clock_ = make_monotonic_clock();
    test::ScriptedKeyboard keyboard_;
    RunContext ctx_;
};

// The byte comes while the wait is blocked: the pause before it is what puts it there.
TEST_F(ThreadedPort, AByteWakesAWaitAtOnceNotAtTheNextTick) {
    auto slow = make_monotonic_clock(0.05);  // a tick every 1.1 s
    ctx_.clock = slow.get();
    tick_hook(*slow, 1);
    std::atomic<std::chrono::steady_clock::rep> written_at{0};
    std::thread far_end([this, &written_at] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        written_at = std::chrono::steady_clock::now().time_since_epoch().count();
        ASSERT_EQ(::write(fds_[1], "\x15", 1), 1);
    });
    EXPECT_EQ(wait_byte(link_of(ctx_), 40), 0x15);
    const auto woke = std::chrono::steady_clock::now();
    far_end.join();
    const std::chrono::steady_clock::time_point written{
        std::chrono::steady_clock::duration(written_at.load())};
    // A wait that only woke on ticks would take up to 1.1 s after the byte.
    EXPECT_LT(std::chrono::duration<double>(woke - written).count(), 0.6);
    ctx_.clock = clock_.get();
}

TEST_F(ThreadedPort, CtsLowHoldsTransmissionUntilTheLineRises) {
    port_set_handshake(port(), ModemLines::cts);
    modem_ = ModemLines::dsr | ModemLines::dcd;
    ASSERT_TRUE(until_notified(*port().engine, [&] {
        return !has(port().modem_status, ModemLines::cts);
    })) << "the engine never saw CTS drop";
    port_write_block(port(), reinterpret_cast<const uint8_t*>("held"), 4);
    ASSERT_TRUE(until_notified(*port().engine,
                               [&] { return has(port().tx_state, TransmitState::held_by_cts); }));
    EXPECT_EQ(read_waiting(fds_[1]), "");
    EXPECT_EQ(port().tx_free, 996);
    modem_ = ModemLines::cts | ModemLines::dsr | ModemLines::dcd;
    // idle_wait wakes for the change; the held bytes leave by themselves.
    EXPECT_TRUE(until_idle([&] { return has(port().tx_state, TransmitState::ring_empty); }));
    EXPECT_FALSE(has(port().tx_state, TransmitState::held_by_cts));
    EXPECT_EQ(read_bytes(fds_[1], 4), "held");
}

TEST_F(ThreadedPort, CarrierLossIsSeenWithoutAnyTraffic) {
    EXPECT_TRUE(has(port().modem_status, ModemLines::dcd));
    modem_ = ModemLines::cts | ModemLines::dsr;
    EXPECT_TRUE(until_idle([&] { return !has(port().modem_status, ModemLines::dcd); }));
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
        // Time for a wake-up that should not come to show as a write call.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The first block finds the thread idle and wakes it; it then waits for room.
    EXPECT_LE(probe->write_calls.load(), 3);

    const std::string got = read_bytes(fds[1], filled + queued.size());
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
    // Wake-ups that should not come have these pauses to show in; there is no event for them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int before = probe_->read_questions.load();
    for (int block = 0; block < 50; ++block) {
        port_set_rx_wake_level(port_, 900);
        port_set_rx_wake_level(port_, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LE(probe_->read_questions.load() - before, 2);

    ASSERT_EQ(send(fds_[1], "x", 1, 0), 1);
    EXPECT_TRUE(until_notified(*port_.engine, [&] { return rx_waiting(port_) > 0; }));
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
    // A flush that should block: 100 ms is its chance to show that it does not.
    EXPECT_EQ(flushed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "a flush cleared the ring under a write that was still reading it";
    probe_->release_writes();
    ASSERT_EQ(flushed.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // The flush has ended, so whatever the line gets has been handed to it by now.
    std::string got = read_bytes(fds_[1], first.size());
    got += read_waiting(fds_[1]);
    EXPECT_EQ(got, first) << "the write under way whole, and nothing flushed";
    EXPECT_EQ(port_.tx_free.load(), 1000);
}

// The ring reads empty only once the device says nothing it took is still queued short of the
// line. The system tells no one when that queue empties: the thread looks again on its own, not
// at every pass nor in a spin, and tells the program, whose drain wait looks only at news.
TEST_F(QuietThreadedPort, TheRingReadsEmptyOnlyOnceTheDeviceQueueIsEmpty) {
    using namespace std::chrono_literals;
    probe_->queued = 300;
    ASSERT_GE(write(std::string(100, 'q')), 0);
    ASSERT_EQ(read_bytes(fds_[1], 100).size(), 100u);
    // The looks at the device queue run on the thread's own timer, which is what is measured.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(has(port_.tx_state, TransmitState::ring_empty));
    EXPECT_EQ(port_.tx_device_queued.load(), 300u);

    const int looks = probe_->queue_looks.load();
    std::this_thread::sleep_for(300ms);
    const int looked = probe_->queue_looks.load() - looks;
    EXPECT_GE(looked, 2) << "the thread looks again on its own";
    EXPECT_LE(looked, 12) << "a queue that does not move is looked at less and less often";
    EXPECT_FALSE(has(port_.tx_state, TransmitState::ring_empty));

    port_.engine->clear_notification();
    const auto emptied = std::chrono::steady_clock::now();
    probe_->queued = 0;
    pollfd told{port_.engine->notify_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&told, 1, 2000), 1) << "the program is told";
    const auto after = std::chrono::steady_clock::now() - emptied;
    EXPECT_TRUE(has(port_.tx_state, TransmitState::ring_empty));
    EXPECT_EQ(port_.tx_device_queued.load(), 0u);
    EXPECT_LT(after, 250ms);
}

}  // namespace
}  // namespace orva
