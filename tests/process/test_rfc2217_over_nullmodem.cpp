// The kit's RFC 2217 back-end on both ends of the real orva-nullmodem: the project's client
// against the project's server, as ORVA uses them.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/line_device.h"
#include "platform/rfc2217_device.h"
#include "support/nullmodem_process.h"

namespace orva::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

class KitOverCable : public ::testing::Test {
  protected:
    void start(std::vector<std::string> args) {
        args.insert(args.end(), {"--timeout", "60"});
        std::string error;
        ASSERT_TRUE(cable.start(args, error)) << error;
        for (int e = 0; e < 2; ++e) {
            port[e] = open_rfc2217_device("127.0.0.1", std::to_string(cable.port(e)), error);
            ASSERT_TRUE(port[e]) << error;
        }
    }

    // Reads from end e until `n` bytes came or the time is up; collects the line bits.
    Bytes read_bytes(int e, size_t n, LineConditions& line_bits, double seconds = 5) {
        Bytes got;
        line_bits = LineConditions::none;
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (got.size() < n && Clock::now() < deadline) {
            pollfd p{port[e]->read_fd(), POLLIN, 0};
            poll(&p, 1, 20);
            uint8_t buf[4096];
            LineInput in = port[e]->read(buf, sizeof buf);
            got.insert(got.end(), buf, buf + in.bytes);
            line_bits |= in.line_bits;
            if (in.closed) break;
        }
        return got;
    }

    void write_all(int e, const Bytes& data) {
        size_t done = 0;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (done < data.size() && Clock::now() < deadline) {
            ssize_t n = port[e]->write(data.data() + done, data.size() - done);
            ASSERT_GE(n, 0);
            done += static_cast<size_t>(n);
            if (done < data.size()) {
                pollfd p{port[e]->write_fd(), POLLOUT, 0};
                poll(&p, 1, 20);
            }
        }
        while (port[e]->output_pending() && Clock::now() < deadline) {
            port[e]->write(nullptr, 0);
            pollfd p{port[e]->write_fd(), POLLOUT, 0};
            poll(&p, 1, 20);
        }
        ASSERT_EQ(done, data.size());
    }

    // Waits until end e's modem status, masked, equals `want`.
    bool wait_modem(int e, ModemLines mask, ModemLines want) {
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            pollfd p{port[e]->read_fd(), POLLIN, 0};
            poll(&p, 1, 20);
            uint8_t buf[256];
            port[e]->read(buf, sizeof buf);
            if ((port[e]->modem_status() & mask) == want) return true;
        }
        return false;
    }

    NullModemProcess cable;
    std::unique_ptr<LineDevice> port[2];
};

TEST_F(KitOverCable, ReadsTheCablesRateAndFormat) {
    start({"--rate", "57600", "--format", "E71"});
    EXPECT_EQ(port[0]->line_params(), "57600E71");
    EXPECT_EQ(port[1]->line_params(), "57600E71");
}

TEST_F(KitOverCable, CarriesDataBothWays) {
    start({"--rate", "921600"});
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
    write_all(0, data);
    LineConditions bits = LineConditions::none;
    EXPECT_EQ(read_bytes(1, data.size(), bits), data);
    EXPECT_EQ(bits, LineConditions::none);
    const Bytes back = {0xFF, 0x00, 0xFF, 'k'};
    write_all(1, back);
    EXPECT_EQ(read_bytes(0, back.size(), bits), back);
}

TEST_F(KitOverCable, ABreakArrivesAsLineStatusBit4AndANul) {
    start({});
    port[0]->set_break(true);
    port[0]->set_break(false);
    LineConditions bits = LineConditions::none;
    EXPECT_EQ(read_bytes(1, 1, bits), Bytes{0});
    EXPECT_TRUE(has(bits, LineConditions::line_break));
}

TEST_F(KitOverCable, LineErrorsReachTheKit) {
    start({"--parity-error", "a:2", "--framing-error", "a:3"});
    write_all(0, {'1', '2', '3'});
    LineConditions bits = LineConditions::none;
    EXPECT_EQ(read_bytes(1, 3, bits), (Bytes{'1', '2', '3'}));
    EXPECT_TRUE(has(bits, LineConditions::parity | LineConditions::framing));
}

TEST_F(KitOverCable, CtsAndDcdFollowTheFarEnd) {
    start({});
    ASSERT_TRUE(
        wait_modem(1, ModemLines::cts | ModemLines::dcd, ModemLines::cts | ModemLines::dcd));
    port[0]->set_dtr(false);
    EXPECT_TRUE(wait_modem(1, ModemLines::cts | ModemLines::dcd, ModemLines::cts));
    port[0]->set_rts(false);
    EXPECT_TRUE(wait_modem(1, ModemLines::cts | ModemLines::dcd, ModemLines::none));
    port[0]->set_dtr(true);
    port[0]->set_rts(true);
    EXPECT_TRUE(
        wait_modem(1, ModemLines::cts | ModemLines::dcd, ModemLines::cts | ModemLines::dcd));
}

TEST_F(KitOverCable, ACarrierDropIsSeen) {
    start({"--drop-carrier", "b@rx:4"});
    write_all(0, {'a', 'b', 'c', 'd', 'e'});
    LineConditions bits = LineConditions::none;
    EXPECT_EQ(read_bytes(1, 5, bits).size(), 5u);
    EXPECT_TRUE(wait_modem(1, ModemLines::dcd, ModemLines::none));
}

}  // namespace
}  // namespace orva::test
