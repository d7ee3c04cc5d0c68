// The port engine's I/O thread under load and at its edges, on a socketpair whose far end the
// test plays. Every wait for the engine blocks on its notify descriptor, bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line/port_engine.h"
#include "line/serial_port.h"
#include "support/fd_line.h"

namespace orva {
namespace {

using test::FdLine;
using test::FdLineProbe;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * seed + i / 251);
    return bytes;
}

// The far end: blocking reads and writes on the other end of the socketpair.
bool send_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

std::vector<uint8_t> recv_up_to(int fd, size_t want, int quiet_ms) {
    std::vector<uint8_t> got;
    uint8_t buffer[4096];
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, quiet_ms) <= 0) break;
        ssize_t k = ::recv(fd, buffer, std::min(sizeof buffer, want - got.size()), 0);
        if (k <= 0) break;
        got.insert(got.end(), buffer, buffer + k);
    }
    return got;
}

class EngineStress : public ::testing::Test {
  protected:
    void open(uint16_t rx, uint16_t tx) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        if (socket_buffer_ > 0) {
            for (int fd : fds_) {
                ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket_buffer_, sizeof(int)), 0);
                ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socket_buffer_, sizeof(int)), 0);
            }
        }
        port_.open_device = [this](const std::string&, std::string&) {
            auto line = std::make_unique<FdLine>(fds_[0], probe_);
            fds_[0] = -1;  // the device owns it now
            return line;
        };
        ASSERT_EQ(port_alloc_buffers(port_, rx, tx), 1);
        ASSERT_EQ(port_open(port_), 0) << port_.open_error;
        ASSERT_FALSE(engine().is_inline());
    }
    void TearDown() override {
        if (port_.engine && port_.engine->attached()) port_close(port_);
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    PortEngine& engine() { return *port_.engine; }
    int far() const { return fds_[1]; }
    void hang_up_far_end() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }

    // Blocks on the notify descriptor until `done`, at most `ms` in all.
    bool until(const std::function<bool()>& done, int ms = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{engine().notify_fd(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
            engine().clear_notification();
        }
        return true;
    }
    // True if the engine signals news within `ms`.
    bool notified_within(int ms) {
        pollfd p{engine().notify_fd(), POLLIN, 0};
        bool seen = ::poll(&p, 1, ms) == 1;
        engine().clear_notification();
        return seen;
    }

    std::shared_ptr<FdLineProbe> probe_ = std::make_shared<FdLineProbe>();
    int socket_buffer_ = 0;  // bytes; 0 leaves the system's size
    SerialPort port_;
    int fds_[2] = {-1, -1};
};

// Both rings far smaller than what moves, so that each side keeps finding the other's ring full.
TEST_F(EngineStress, FullRingsBothWaysLoseNothingAndKeepOrder) {
    open(64, 64);
    const auto inbound = pattern(256 * 1024, 7);
    const auto outbound = pattern(256 * 1024, 13);
    std::thread far_writer([&] { EXPECT_TRUE(send_all(far(), inbound.data(), inbound.size())); });
    std::vector<uint8_t> seen_far;
    std::thread far_reader([&] { seen_far = recv_up_to(far(), outbound.size(), 10000); });

    std::vector<uint8_t> got;
    size_t sent = 0;
    uint8_t block[64];
    bool moved = until(
        [&] {
            int n;
            while ((n = port_read_block(port_, block, sizeof block)) > 0)
                got.insert(got.end(), block, block + n);
            while (sent < outbound.size() && port_.tx_free > 0) {
                uint16_t k = static_cast<uint16_t>(
                    std::min<size_t>(port_.tx_free.load(), outbound.size() - sent));
                if (port_write_block(port_, outbound.data() + sent, k) < 0) return false;
                sent += k;
            }
            return got.size() >= inbound.size() && (has(port_.tx_state, TransmitState::ring_empty));
        },
        60000);
    far_writer.join();
    far_reader.join();
    EXPECT_TRUE(moved) << "got " << got.size() << ", sent " << sent;
    EXPECT_TRUE(got == inbound) << "got " << got.size() << " bytes";
    EXPECT_TRUE(seen_far == outbound) << "far end saw " << seen_far.size() << " bytes";
    EXPECT_FALSE(has(port_.line_status,
                     LineConditions::ring_full));  // a socket waits for us: nothing dropped
}

struct DetachCase {
    const char* name;
    size_t write_limit;  // bytes the device passes on per write
    bool far_end_reads;
    int limit_ms;
    bool all_arrive;
    double at_least_s, at_most_s;  // how long detach takes
};

class SlowDetach : public EngineStress, public ::testing::WithParamInterface<DetachCase> {};

TEST_P(SlowDetach, HandsOverWhatIsQueuedWithinItsBound) {
    const DetachCase& c = GetParam();
    // Small socket buffers, so that a far end that does not read stalls the line at once.
    socket_buffer_ = 4096;
    open(1000, 30000);
    probe_->write_limit = c.write_limit;
    const auto data = pattern(30000, 3);
    ASSERT_GE(port_write_block(port_, data.data(), static_cast<uint16_t>(data.size())), 0);
    std::vector<uint8_t> seen;
    std::thread far_reader;
    if (c.far_end_reads)
        far_reader = std::thread([&] { seen = recv_up_to(far(), data.size(), 3000); });
    const auto start = Clock::now();
    engine().detach(c.limit_ms);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (far_reader.joinable()) far_reader.join();
    EXPECT_FALSE(engine().attached());
    EXPECT_GE(took, c.at_least_s);
    EXPECT_LE(took, c.at_most_s);
    if (c.all_arrive) {
        EXPECT_TRUE(seen == data) << "far end saw " << seen.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SlowDetach,
    ::testing::Values(
        // 30000 bytes, 16 at a time: thousands of passes, all inside the bound.
        DetachCase{"SlowDeviceDrainsFully", 16, true, 3000, true, 0.0, 2.9},
        // The far end never reads: detach gives up at its bound rather than waiting for ever.
        DetachCase{"StalledLineGivesUpAtTheBound", 16, false, 300, false, 0.25, 1.5},
        DetachCase{"NoBoundHandsOverOnlyWhatFitsAtOnce", 1 << 20, false, 0, false, 0.0, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineStress, HangUpMidWriteEmptiesTheRingAndLeavesNothingWaiting) {
    socket_buffer_ = 4096;
    open(1000, 30000);
    probe_->write_limit = 64;
    const auto data = pattern(30000, 5);
    ASSERT_GE(port_write_block(port_, data.data(), static_cast<uint16_t>(data.size())), 0);
    // The far end takes a little, then hangs up while most of the ring is still queued.
    auto first = recv_up_to(far(), 1000, 2000);
    ASSERT_EQ(first.size(), 1000u);
    ASSERT_LT(port_.tx_free, 25000) << "the ring emptied before the hang-up";
    hang_up_far_end();
    ASSERT_TRUE(until([&] { return !has(port_.modem_status, ModemLines::dcd); }))
        << "the hang-up was never reported";
    EXPECT_TRUE(has(port_.tx_state, TransmitState::ring_empty));
    EXPECT_EQ(port_.tx_free, 30000);
    EXPECT_FALSE(has(port_.modem_status, ModemLines::dcd));
    // Nothing addressed to the dead line waits for it.
    const auto start = Clock::now();
    port_set_break(port_, 1);
    port_set_rts(port_, 0);
    port_flush_rx(port_);
    port_abandon_output(port_);
    EXPECT_EQ(port_close(port_), 0);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
}

TEST_F(EngineStress, ABreakGoesOutBetweenTheBytesQueuedBeforeAndAfterIt) {
    open(1000, 30000);
    probe_->write_limit = 7;  // the bytes before the break are still leaving when it is asked
    std::vector<uint8_t> seen;
    const std::string before(5000, 'a'), after(5000, 'b');
    std::thread far_reader([&] { seen = recv_up_to(far(), before.size() + after.size(), 3000); });
    port_write_block(port_, reinterpret_cast<const uint8_t*>(before.data()), 5000);
    port_set_break(port_, 1);
    port_set_break(port_, 0);
    port_write_block(port_, reinterpret_cast<const uint8_t*>(after.data()), 5000);
    ASSERT_TRUE(until([&] { return has(port_.tx_state, TransmitState::ring_empty); }));
    far_reader.join();
    EXPECT_EQ(seen.size(), before.size() + after.size());
    EXPECT_EQ(probe_->timeline(), "[R1]" + before + "[B1][B0]" + after);
}

TEST_F(EngineStress, ABreakDoesNotWaitForBytesTheHandshakeHolds) {
    open(1000, 1000);
    probe_->modem = ModemLines::dsr | ModemLines::dcd;  // CTS low
    port_set_handshake(port_, ModemLines::cts);
    ASSERT_TRUE(until([&] { return !has(port_.modem_status, ModemLines::cts); }));
    port_write_block(port_, reinterpret_cast<const uint8_t*>("held"), 4);
    port_set_break(port_, 1);  // returns: the break is not queued behind "held"
    EXPECT_EQ(probe_->timeline(), "[R1][B1]");
    port_set_break(port_, 0);
    probe_->modem = ModemLines::cts | ModemLines::dsr | ModemLines::dcd;
    ASSERT_TRUE(until([&] { return has(port_.tx_state, TransmitState::ring_empty); }));
    EXPECT_EQ(probe_->timeline(), "[R1][B1][B0]held");
}

TEST_F(EngineStress, ModemChangesAreSeenWhileDataFlowsBothWays) {
    open(500, 500);
    // A trickle every 2 ms keeps the I/O thread busy for good, so that the modem lines must be
    // read between arrivals, not only when the line falls quiet.
    const auto inbound = pattern(1 << 20, 11);
    std::atomic<bool> stop{false};
    std::atomic<size_t> far_sent{0};
    std::thread far_writer([&] {
        while (!stop && far_sent + 16 <= inbound.size()) {
            if (!send_all(far(), inbound.data() + far_sent, 16)) break;
            far_sent += 16;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<uint8_t> echoed;
    std::thread far_reader([&] { echoed = recv_up_to(far(), inbound.size(), 2000); });
    std::vector<uint8_t> got;
    uint8_t block[500];
    const auto pump = [&] {
        int n;
        while ((n = port_read_block(port_, block, sizeof block)) > 0) {
            got.insert(got.end(), block, block + n);
            if (port_.tx_free >= n) port_write_block(port_, block, static_cast<uint16_t>(n));
        }
    };
    int carrier_drops = 0;
    for (int round = 0; round < 5; ++round) {
        probe_->modem = ModemLines::cts | ModemLines::dsr;
        ASSERT_TRUE(until([&] {
            pump();
            return !has(port_.modem_status, ModemLines::dcd);
        })) << "round "
            << round << " at " << got.size() << " bytes";
        ++carrier_drops;
        probe_->modem = ModemLines::cts | ModemLines::dsr | ModemLines::dcd;
        ASSERT_TRUE(until([&] {
            pump();
            return has(port_.modem_status, ModemLines::dcd);
        }));
    }
    stop = true;
    far_writer.join();
    ASSERT_TRUE(until([&] {
        pump();
        return got.size() >= far_sent;
    }));
    far_reader.join();
    EXPECT_EQ(carrier_drops, 5);
    ASSERT_GT(far_sent, 0u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), inbound.begin()) && got.size() == far_sent)
        << "got " << got.size() << " of " << far_sent << " bytes";
    EXPECT_TRUE(std::equal(echoed.begin(), echoed.end(), inbound.begin()))
        << "echo of " << echoed.size() << " bytes differs";
}

TEST_F(EngineStress, RtsLowIsInForceWhenTheCallReturns) {
    open(1000, 1000);
    port_set_rts(port_, 0);
    EXPECT_FALSE(probe_->rts());
    ASSERT_TRUE(send_all(far(), reinterpret_cast<const uint8_t*>("wait"), 4));
    EXPECT_FALSE(notified_within(200));
    EXPECT_EQ(rx_waiting(port_), 0);  // held in the device while RTS is low
    port_set_rts(port_, 1);
    EXPECT_TRUE(probe_->rts());
    ASSERT_TRUE(until([&] { return rx_waiting(port_) == 4; }));
    EXPECT_EQ(probe_->timeline(), "[R1][R0][R1]");
}

TEST_F(EngineStress, ASlowDeviceCommandLeavesTheRingsFree) {
    open(1000, 1000);
    ASSERT_TRUE(send_all(far(), reinterpret_cast<const uint8_t*>("xyz"), 3));
    ASSERT_TRUE(until([&] { return rx_waiting(port_) == 3; }));
    probe_->hold_commands();
    std::thread breaker([&] { port_set_break(port_, 1); });
    ASSERT_TRUE(probe_->wait_until_command_held(5000));
    // The device is busy with the command (as with a server that is slow to answer); the
    // program's ring operations do not wait for it.
    std::promise<void> rings_done;
    std::thread ring_user([&] {
        uint8_t got[3];
        EXPECT_EQ(port_read_block(port_, got, 3), 3);
        EXPECT_EQ(std::string(got, got + 3), "xyz");
        EXPECT_EQ(port_put_byte(port_, 'q'), 999);
        rings_done.set_value();
    });
    const bool free =
        rings_done.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    probe_->release_commands();
    ring_user.join();
    breaker.join();
    ASSERT_TRUE(free) << "the ring operations waited for the device command";
    ASSERT_TRUE(until([&] { return has(port_.tx_state, TransmitState::ring_empty); }));
    EXPECT_EQ(probe_->timeline(), "[R1][B1]q");
}

TEST_F(EngineStress, FlushesTakeEffectBeforeTheCallReturns) {
    open(1000, 1000);
    ASSERT_TRUE(send_all(far(), reinterpret_cast<const uint8_t*>("old"), 3));
    ASSERT_TRUE(until([&] { return rx_waiting(port_) == 3; }));
    port_flush_rx(port_);
    EXPECT_EQ(rx_waiting(port_), 0);
    port_abandon_output(port_);
    EXPECT_EQ(probe_->timeline(), "[R1][FI][FO]");
    ASSERT_TRUE(send_all(far(), reinterpret_cast<const uint8_t*>("new"), 3));
    ASSERT_TRUE(until([&] { return rx_waiting(port_) == 3; }));
    uint8_t got[3];
    EXPECT_EQ(port_read_block(port_, got, 3), 3);
    EXPECT_EQ(std::string(got, got + 3), "new");
}

TEST_F(EngineStress, OnlyTheIoThreadTouchesTheDeviceWhileItIsOpen) {
    open(100, 100);
    probe_->watch(true);
    std::thread far_writer([&] {
        const auto bytes = pattern(20000, 3);
        send_all(far(), bytes.data(), bytes.size());
    });
    std::thread far_reader([&] { recv_up_to(far(), 20000, 2000); });
    size_t got = 0, sent = 0;
    uint8_t block[100];
    ASSERT_TRUE(until(
        [&] {
            got += static_cast<size_t>(port_read_block(port_, block, sizeof block));
            if (sent < 20000 && port_.tx_free == 100) {
                port_write_block(port_, block, 100);
                sent += 100;
                port_set_rts(port_, 0);
                port_set_rts(port_, 1);
                port_set_break(port_, 1);
                port_set_break(port_, 0);
                port_abandon_output(port_);
            }
            return got >= 20000 && sent >= 20000;
        },
        60000));
    port_flush_rx(port_);
    probe_->watch(false);
    far_writer.join();
    far_reader.join();
    auto callers = probe_->callers();
    ASSERT_EQ(callers.size(), 1u);
    EXPECT_NE(*callers.begin(), std::this_thread::get_id());
}

// Takes every free descriptor, so that the next one asked for fails with EMFILE.
class DescriptorsExhausted {
  public:
    DescriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
    }
    ~DescriptorsExhausted() {
        for (int fd : taken_) ::close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST_F(EngineStress, NoDescriptorForTheWakeUpsIsAClearOpenError) {
    port_.device_name = "/dev/ttyS9";
    bool exhaust = false;
    std::unique_ptr<DescriptorsExhausted> exhausted;
    port_.open_device = [&](const std::string&, std::string&) {
        auto line = std::make_unique<FdLine>(fds_[0], probe_);
        fds_[0] = -1;
        if (exhaust) exhausted = std::make_unique<DescriptorsExhausted>();  // after the device's
        return line;
    };
    ASSERT_EQ(port_alloc_buffers(port_, 100, 100), 1);
    // One open and close first: the sanitizers' first look at a type needs a descriptor of its
    // own, which the exhausted open below could not give them.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    ASSERT_EQ(port_open(port_), 0) << port_.open_error;
    ASSERT_EQ(port_close(port_), 0);
    ::close(fds_[1]);

    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    exhaust = true;
    EXPECT_EQ(port_open(port_), kOpenDeviceFailed);
    exhausted.reset();
    EXPECT_EQ(port_.open_error, "cannot use /dev/ttyS9: no event counter: Too many open files");
    EXPECT_FALSE(engine().attached());
    // The device was closed, not left half-started: the far end sees the end of the line.
    EXPECT_EQ(recv_up_to(far(), 1, 1000).size(), 0u);
    char scrap;
    EXPECT_EQ(::recv(far(), &scrap, 1, MSG_DONTWAIT), 0);
    ::close(fds_[1]);

    // With descriptors to spare, the same port opens again.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    exhaust = false;
    EXPECT_EQ(port_open(port_), 0) << port_.open_error;
    EXPECT_TRUE(engine().attached());
}

}  // namespace
}  // namespace orva
