// Each end's own rate and format: a client sets its port, each direction is paced by its
// sender, and ends that disagree garble what they receive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/telnet_codec.h"
#include "support/nullmodem_process.h"
#include "support/telnet_test_client.h"

namespace orva::test {
namespace {

namespace tn = telnet;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kDcd = tn::kModemstateDcd;

Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 1);
    return b;
}

Bytes inverted(Bytes b) {
    for (uint8_t& x : b) x = static_cast<uint8_t>(~x);
    return b;
}

// Data offsets of the framing-error notices that a client received.
std::vector<size_t> framing_marks(const TelnetTestClient& c) {
    std::vector<size_t> at;
    for (const auto& n : c.notices)
        if (n.command == tn::kNotifyLinestate + tn::kServerReply && !n.value.empty() &&
            (n.value[0] & tn::kLinestateFraming))
            at.push_back(n.data_offset);
    return at;
}

std::vector<size_t> every_offset(size_t n) {
    std::vector<size_t> at(n);
    for (size_t i = 0; i < n; ++i) at[i] = i;
    return at;
}

class Rates : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(cable.start({"--rate", "115200", "--format", "N81", "--timeout", "60"}, error))
            << error;
        for (int e = 0; e < 2; ++e) {
            client[e] = std::make_unique<TelnetTestClient>();
            ASSERT_TRUE(client[e]->connect(cable.port(e)));
            ASSERT_TRUE(client[e]->wait_modem_state(kDcd, kDcd, 5));
            client[e]->send_com_port(tn::kSetLinestateMask, 0xFF);
            ASSERT_TRUE(client[e]->wait_reply(tn::kSetLinestateMask, 5));
        }
    }
    // Sets one of end e's settings and checks that the answer is the value set.
    void set(int e, uint8_t command, uint32_t value) {
        size_t from = client[e]->notices.size();
        if (command == tn::kSetBaudrate)
            client[e]->send_com_port_u32(command, value);
        else
            client[e]->send_com_port(command, static_cast<uint8_t>(value));
        auto answer = client[e]->wait_reply(command, 5, from);
        ASSERT_TRUE(answer);
        if (command == tn::kSetBaudrate)
            EXPECT_EQ(tn::read_u32(*answer), value);
        else
            EXPECT_EQ(*answer, Bytes{static_cast<uint8_t>(value)});
    }

    NullModemProcess cable;
    std::unique_ptr<TelnetTestClient> client[2];
};

struct Mismatch {
    const char* what;
    uint8_t command;  // what end a changes
    uint32_t value;
};

class EndsThatDisagree : public Rates, public ::testing::WithParamInterface<Mismatch> {};

TEST_P(EndsThatDisagree, GarbleEveryByteWithAFramingErrorBothWays) {
    set(0, GetParam().command, GetParam().value);
    const Bytes sent = counting(40);
    client[0]->send_data(sent);
    client[1]->send_data(sent);
    ASSERT_TRUE(client[1]->wait_data(sent.size(), 5));
    ASSERT_TRUE(client[0]->wait_data(sent.size(), 5));
    for (int e = 0; e < 2; ++e) {
        EXPECT_EQ(client[e]->data, inverted(sent)) << "end " << e;
        EXPECT_EQ(framing_marks(*client[e]), every_offset(sent.size())) << "end " << e;
    }
    // A break is a break at any rate: a NUL with the break bit, not garbled.
    size_t before = client[1]->data.size();
    client[0]->send_com_port(tn::kSetControl, tn::kControlBreakOn);
    ASSERT_TRUE(client[1]->wait_data(before + 1, 5));
    EXPECT_EQ(client[1]->data.back(), 0);
    EXPECT_EQ(client[1]->notices.back().value, Bytes{tn::kLinestateBreak});
}

INSTANTIATE_TEST_SUITE_P(Settings, EndsThatDisagree,
                         ::testing::Values(Mismatch{"rate", tn::kSetBaudrate, 9600},
                                           Mismatch{"data_bits", tn::kSetDatasize, 7},
                                           Mismatch{"parity", tn::kSetParity, tn::kParityEven},
                                           Mismatch{"stop_bits", tn::kSetStopsize, tn::kStopTwo}),
                         [](const auto& info) { return std::string(info.param.what); });

// Both ends set to the same other rate and format carry every byte whole, and a change of one
// end back and forth is seen at once.
TEST_F(Rates, EndsThatAgreeCarryEveryByteWhole) {
    for (int e = 0; e < 2; ++e) {
        set(e, tn::kSetBaudrate, 57600);
        set(e, tn::kSetDatasize, 7);
        set(e, tn::kSetParity, tn::kParityOdd);
    }
    const Bytes sent = counting(256);
    client[0]->send_data(sent);
    ASSERT_TRUE(client[1]->wait_data(sent.size(), 5));
    EXPECT_EQ(client[1]->data, sent) << "bytes are carried whole, all 8 bits";
    EXPECT_TRUE(framing_marks(*client[1]).empty());

    set(1, tn::kSetBaudrate, 115200);
    client[0]->send_data({0x12});
    ASSERT_TRUE(client[1]->wait_data(sent.size() + 1, 5));
    EXPECT_EQ(client[1]->data.back(), 0xED);
    set(1, tn::kSetBaudrate, 57600);
    client[0]->send_data({0x12});
    ASSERT_TRUE(client[1]->wait_data(sent.size() + 2, 5));
    EXPECT_EQ(client[1]->data.back(), 0x12);
    EXPECT_EQ(framing_marks(*client[1]), std::vector<size_t>{sent.size()});
}

// Each direction runs at its sender's rate: 480 characters of 10 bits are 0.5 s at 9600 bit/s
// and 42 ms at 115200.
TEST_F(Rates, EachDirectionIsPacedByItsSender) {
    set(0, tn::kSetBaudrate, 9600);
    const Bytes sent(480, 0x55);
    double took[2] = {0, 0};
    auto begin = Clock::now();
    auto run = [&](int from) {
        client[from]->send_data(sent);
        client[1 - from]->wait_data(sent.size(), 5);
        took[from] = std::chrono::duration<double>(Clock::now() - begin).count();
    };
    std::thread other(run, 1);
    run(0);
    other.join();
    EXPECT_EQ(client[1]->data.size(), sent.size());
    EXPECT_EQ(client[0]->data.size(), sent.size());
    EXPECT_NEAR(took[0], 0.5, 0.06) << "a sends at its own 9600";
    EXPECT_LT(took[1], 0.15) << "b sends at 115200";
}

// A pty end's rate is its slave's termios, which the program on it sets as on a real port.
TEST(PtyRates, TheSlavesTermiosRateIsThatEndsRate) {
    NullModemProcess cable;
    std::string error;
    ASSERT_TRUE(cable.start({"--b", "pty", "--rate", "115200", "--timeout", "60"}, error)) << error;
    TelnetTestClient a;
    ASSERT_TRUE(a.connect(cable.port(0)));
    a.send_com_port(tn::kSetLinestateMask, 0xFF);
    ASSERT_TRUE(a.wait_reply(tn::kSetLinestateMask, 5));
    int pty = open(cable.name(1).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(pty, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(pty, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B115200) << "the cable's starting rate";
    struct Step {
        speed_t speed;
        bool garbled;
    };
    size_t got = 0;
    for (const Step step : {Step{B9600, true}, Step{B115200, false}}) {
        SCOPED_TRACE(step.garbled ? "9600 against 115200" : "both 115200");
        cfsetispeed(&tio, step.speed);
        cfsetospeed(&tio, step.speed);
        ASSERT_EQ(tcsetattr(pty, TCSANOW, &tio), 0);
        const Bytes sent = {0x12, 0x41, 0xFF};
        ASSERT_EQ(write(pty, sent.data(), sent.size()), 3);
        ASSERT_TRUE(a.wait_data(got + 3, 5));
        EXPECT_EQ(Bytes(a.data.begin() + static_cast<ptrdiff_t>(got), a.data.end()),
                  step.garbled ? inverted(sent) : sent);
        got += 3;
    }
    EXPECT_EQ(framing_marks(a), (std::vector<size_t>{0, 1, 2}));
    close(pty);
}

}  // namespace
}  // namespace orva::test
