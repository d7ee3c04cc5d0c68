// The RFC 2217 back-end against a server that floods requests and stops taking our bytes.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/rfc2217_device.h"
#include "platform/telnet_codec.h"
#include "support/event_wait.h"
#include "support/fake_com_port_server.h"

namespace orva {
namespace {

using namespace std::chrono_literals;
using namespace telnet;
using test::Bytes;
using test::FakeComPortServer;
using Clock = std::chrono::steady_clock;

constexpr Rfc2217Limits kSmall{1024, 400ms};

// IAC WILL / IAC DO for options the device refuses: each one costs it a 3-byte answer.
Bytes refused_requests(size_t count) {
    Bytes flood;
    for (size_t i = 0; i < count; ++i) append_negotiation(flood, i % 2 ? kWill : kDo, 99);
    return flood;
}

struct Outcome {
    bool closed = false;
    Clock::duration after{};
};

// Services the device as the engine does (poll read_fd, then read) for at most `bound`, or
// until `done` holds.
Outcome serve(LineDevice& device, Clock::duration bound,
              const std::function<bool()>& done = nullptr) {
    const auto start = Clock::now();
    while (Clock::now() - start < bound && !(done && done())) {
        pollfd p{device.read_fd(), POLLIN, 0};
        if (poll(&p, 1, 20) != 1) continue;
        uint8_t buf[4096];
        if (device.read(buf, sizeof buf).closed) return {true, Clock::now() - start};
    }
    return {false, Clock::now() - start};
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

class Rfc2217Flood : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeComPortServer::Behaviour small_buffer;
        small_buffer.receive_buffer = 4096;  // so that a modest flood fills what the peer holds
        // The modest flood (180 KB) fits in the server's own send buffer, so the server stays
        // free to read while the device holds it unread; the big one blocks its sender.
        if (flood_requests_ <= 60000) small_buffer.send_buffer = 1 << 20;
        server_ = std::make_unique<FakeComPortServer>(small_buffer);
        std::string error;
        device_ = open_rfc2217_device("127.0.0.1", server_->port(), error, kSmall);
        ASSERT_NE(device_, nullptr) << error;
        server_->pause_reading();
        flood_ = refused_requests(flood_requests_);
        // The flood is sent from a thread of its own: once the device stops reading, what is
        // left of it waits in the sockets.
        flooder_ = std::thread([this] { server_->send_raw(flood_); });
    }
    void TearDown() override {
        device_.reset();  // a flood still blocked in the server's send ends with the connection
        if (flooder_.joinable()) flooder_.join();
    }

    std::unique_ptr<FakeComPortServer> server_;
    std::unique_ptr<LineDevice> device_;
    std::thread flooder_;
    size_t flood_requests_ = 60000;
    Bytes flood_;
};

class Rfc2217BigFlood : public Rfc2217Flood {
  protected:
    void SetUp() override {
        flood_requests_ = 4'000'000;  // 12 MB of requests, 12 MB of answers if all were held
        Rfc2217Flood::SetUp();
    }
};

TEST_F(Rfc2217BigFlood, HeldAnswersStayBoundedWhateverTheServerSends) {
    const long before_kib = resident_kib();
    serve(*device_, 1s);
    EXPECT_LT(resident_kib() - before_kib, 4096) << "the answers to the flood are held unbounded";
}

TEST_F(Rfc2217Flood, AServerThatTakesNothingIsGoneAfterTheStallBound) {
    Outcome got = serve(*device_, 5s);
    ASSERT_TRUE(got.closed) << "the device kept serving a server that reads nothing";
    EXPECT_EQ(device_->gone_reason(), "the server takes none of our bytes");
    // Not before the bound, and not much after it.
    EXPECT_GE(got.after, kSmall.stall);
    EXPECT_LT(got.after, kSmall.stall + 1500ms);
    EXPECT_FALSE(has(device_->modem_status(), ModemLines::dcd));
    EXPECT_EQ(device_->write(reinterpret_cast<const uint8_t*>("z"), 1), -1);
}

TEST_F(Rfc2217Flood, WhileTheAnswersAreAtTheirBoundTheFloodIsNotRead) {
    // The device stops reading, so the socket does not show readable over and over: a reader
    // that polls sees a few wake-ups, not one every time it looks.
    serve(*device_, 150ms);
    int wakeups = 0;
    for (int i = 0; i < 10; ++i) {
        pollfd p{device_->read_fd(), POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            ++wakeups;
            uint8_t buf[64];
            device_->read(buf, sizeof buf);
        }
    }
    EXPECT_LE(wakeups, 1);
    EXPECT_TRUE(device_->output_pending());
}

TEST_F(Rfc2217Flood, AServerThatReadsAgainWithinTheBoundKeepsTheConnection) {
    // Until the socket refuses the answers and the device holds them: the stall is being timed.
    ASSERT_FALSE(
        serve(*device_, test::kHangGuard, [&] { return device_->output_pending(); }).closed);
    server_->resume_reading();
    // Its requests go on being answered; the connection outlives the bound many times over.
    Outcome got = serve(*device_, 3 * kSmall.stall);
    EXPECT_FALSE(got.closed) << device_->gone_reason();
    flooder_.join();
    // Data goes out again once the answers have left.
    uint8_t byte = 0x41;
    bool taken = false;
    for (auto deadline = Clock::now() + 3s; !taken && Clock::now() < deadline;) {
        serve(*device_, 50ms);
        taken = device_->write(&byte, 1) == 1;
    }
    EXPECT_TRUE(taken);
    EXPECT_TRUE(server_->wait_until([this] { return server_->data() == Bytes{0x41}; }));
}

}  // namespace
}  // namespace orva
