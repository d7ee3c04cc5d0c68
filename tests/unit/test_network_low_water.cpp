// The kit over network back-ends while the program waits for a whole block: the socket's
// low-water mark batches the wake-ups of a slow line, and must never hold back a short tail,
// a break or a control answer.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "line/port_engine.h"
#include "line/serial_port.h"
#include "platform/telnet_codec.h"
#include "support/fake_com_port_server.h"

namespace orva {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::FakeComPortServer;
using Clock = std::chrono::steady_clock;

struct NetCase {
    const char* scheme;
    bool raw;
};

class NetworkLowWater : public ::testing::TestWithParam<NetCase> {
  protected:
    NetworkLowWater() : server_(behaviour()) {
        port_.device_name =
            std::string(GetParam().scheme) + "://127.0.0.1:" + server_.port() + "?local";
        EXPECT_EQ(port_alloc_buffers(port_, 31000, 31000), 1);
        EXPECT_EQ(port_open(port_), 0) << port_.open_error;
    }
    ~NetworkLowWater() override { port_close(port_); }

    static FakeComPortServer::Behaviour behaviour() {
        FakeComPortServer::Behaviour b;
        b.raw = GetParam().raw;
        return b;
    }
    // How long until `done` holds, or nullopt past the bound. Bytes below the mark are news the
    // engine tells nobody of, so the ring is looked at every millisecond; the 30 ms pauses below
    // let the thread go back to its wait behind the mark, which nothing signals either.
    template <typename Done>
    std::optional<std::chrono::milliseconds> time_until(Done done, int bound_ms = 3000) {
        auto start = Clock::now();
        while (!done()) {
            if (Clock::now() - start > std::chrono::milliseconds(bound_ms)) return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    bool notified(int ms) {
        pollfd fd{port_.engine->notify_fd(), POLLIN, 0};
        return poll(&fd, 1, ms) == 1;
    }

    FakeComPortServer server_;
    SerialPort port_;
};

// A receiver waiting for a 15000-byte block that gets only the file's last 300 bytes.
TEST_P(NetworkLowWater, ATailShorterThanTheMarkStillReachesTheRingPromptly) {
    port_set_rx_wake_level(port_, 15000);
    // The first slice puts the thread to sleep behind its mark.
    server_.send_data(Bytes(10, 0x5A));
    ASSERT_TRUE(time_until([&] { return rx_waiting(port_) == 10; }).has_value());
    std::this_thread::sleep_for(30ms);
    server_.send_data(Bytes(290, 0x5A));
    auto took = time_until([&] { return rx_waiting(port_) == 300; });
    ASSERT_TRUE(took.has_value()) << "a 300-byte tail never left the socket";
    EXPECT_LT(took->count(), 500);
}

// Slices trickle in as from a paced line; the one that completes the block wakes the program.
TEST_P(NetworkLowWater, ATrickleThatCompletesTheLevelWakesTheProgram) {
    constexpr uint16_t kLevel = 3000;
    port_set_rx_wake_level(port_, kLevel);
    port_.engine->clear_notification();
    Bytes sent;
    for (int i = 0; i < 125; ++i) {
        Bytes slice(24, static_cast<uint8_t>(i));
        sent.insert(sent.end(), slice.begin(), slice.end());
        server_.send_data(slice);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(sent.size(), kLevel);
    auto took = time_until([&] { return rx_waiting(port_) == kLevel && notified(0); });
    ASSERT_TRUE(took.has_value()) << rx_waiting(port_) << " bytes in the ring";
    EXPECT_LT(took->count(), 500);
    Bytes got(kLevel);
    ASSERT_EQ(port_read_block(port_, got.data(), kLevel), kLevel);
    EXPECT_EQ(got, sent);
}

// After the block, the program waits for single bytes again: the next one is not held back.
TEST_P(NetworkLowWater, LoweringTheLevelEndsTheMark) {
    port_set_rx_wake_level(port_, 15000);
    server_.send_data(Bytes(10, 0x33));
    ASSERT_TRUE(time_until([&] { return rx_waiting(port_) == 10; }).has_value());
    std::this_thread::sleep_for(30ms);
    port_set_rx_wake_level(port_, 1);
    port_.engine->clear_notification();
    server_.send_data({0x06});
    auto took = time_until([&] { return rx_waiting(port_) == 11 && notified(0); });
    ASSERT_TRUE(took.has_value());
    EXPECT_LT(took->count(), 500);
}

INSTANTIATE_TEST_SUITE_P(Ends, NetworkLowWater,
                         ::testing::Values(NetCase{"rfc2217", false}, NetCase{"tcp", true}),
                         [](const auto& info) { return std::string(info.param.scheme); });

class Rfc2217LowWater : public NetworkLowWater {};

// The sender gives up mid-block with a break: a few Telnet bytes, far below the mark.
TEST_P(Rfc2217LowWater, ABreakMidBlockIsSeenWhileTheBlockIsIncomplete) {
    port_set_rx_wake_level(port_, 15000);
    server_.send_data(Bytes(100, 0x11));
    std::this_thread::sleep_for(30ms);
    port_.engine->clear_notification();
    server_.notify_line(telnet::kLinestateBreak);
    auto took =
        time_until([&] { return has(port_.line_status.load(), LineConditions::line_break); });
    ASSERT_TRUE(took.has_value()) << "the break was never seen";
    EXPECT_LT(took->count(), 500);
    EXPECT_TRUE(notified(500)) << "a break must wake the program whatever the level";
}

// A control call waits for the server's short answer on the same socket.
TEST_P(Rfc2217LowWater, AControlAnswerIsNotHeldBackByTheMark) {
    port_set_rx_wake_level(port_, 15000);
    server_.send_data(Bytes(10, 0x22));
    ASSERT_TRUE(time_until([&] { return rx_waiting(port_) == 10; }).has_value());
    std::this_thread::sleep_for(30ms);
    size_t before = server_.commands_of(telnet::kSetControl).size();
    auto start = Clock::now();
    port_set_rts(port_, 1);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_GT(server_.commands_of(telnet::kSetControl).size(), before);
    // Unanswered, the call would wait its whole 250 ms bound.
    EXPECT_LT(took.count(), 150);
}

INSTANTIATE_TEST_SUITE_P(Ends, Rfc2217LowWater, ::testing::Values(NetCase{"rfc2217", false}),
                         [](const auto& info) { return std::string(info.param.scheme); });

}  // namespace
}  // namespace orva
