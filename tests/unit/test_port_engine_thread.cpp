// The port engine's I/O thread, on a socketpair standing in for a line with modem lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/run_context.h"
#include "line/serial_port.h"
#include "platform/tick_clock.h"
#include "support/scripted_keyboard.h"
#include "wait/idle_wait.h"
#include "wait/wait_byte.h"

namespace orva {
namespace {

// A line whose modem status the test sets; the driver cannot signal changes, so the engine
// has to poll for them.
class SocketLine : public LineDevice {
  public:
    SocketLine(int fd, std::atomic<uint8_t>& modem) : fd_(fd), modem_(modem) {
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~SocketLine() override { close(fd_); }
    int read_fd() const override { return fd_; }
    LineInput read(uint8_t* dst, size_t cap) override {
        LineInput in;
        ssize_t n = ::read(fd_, dst, cap);
        if (n > 0) in.bytes = static_cast<size_t>(n);
        if (n == 0) in.closed = true;
        return in;
    }
    ssize_t write(const uint8_t* src, size_t n) override {
        ssize_t k = ::write(fd_, src, n);
        return k >= 0 ? k : (errno == EAGAIN ? 0 : -1);
    }
    bool flow_controlled() const override { return true; }
    int modem_poll_ms() const override { return 10; }
    uint8_t modem_status() override { return modem_; }
    void set_rts(bool) override {}
    void set_dtr(bool) override {}
    void set_break(bool) override {}
    void flush_input() override {}
    void flush_output() override {}
    void drain() override {}
    std::string line_params() override { return "115200N81"; }

  private:
    int fd_;
    std::atomic<uint8_t>& modem_;
};

class ThreadedPort : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        ctx_.clock = clock_.get();
        ctx_.keyboard = &keyboard_;
        ctx_.port = std::make_unique<SerialPort>();
        ctx_.port->open_device = [this](const std::string&, std::string&) {
            return std::make_unique<SocketLine>(fds_[0], modem_);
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
    std::atomic<uint8_t> modem_{kModemCts | kModemDsr | kModemDcd};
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

}  // namespace
}  // namespace orva
