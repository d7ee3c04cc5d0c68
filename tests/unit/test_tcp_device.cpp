// The raw-TCP back-end against a plain TCP peer on the loopback interface.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

#include "platform/line_device.h"
#include "platform/line_pacer.h"
#include "platform/open_line_device.h"
#include "platform/tcp_socket.h"
#include "support/fake_com_port_server.h"

namespace orva {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::FakeComPortServer;

// With raw set, the fake server acts as the plain TCP peer these tests need; its other fields keep
// their defaults.
FakeComPortServer::Behaviour raw_peer() {
    FakeComPortServer::Behaviour b;
    b.raw = true;
    return b;
}

// Opens as the kit does, by name: "tcp://127.0.0.1:PORT" + suffix.
std::unique_ptr<LineDevice> open_tcp(const std::string& port, const std::string& suffix,
                                     std::string& error) {
    return open_line_device("tcp://127.0.0.1:" + port + suffix, error);
}

// Collects input until `want` bytes are in, the device reports closed, or two seconds pass. The
// result can be shorter than `want`, or longer by what the last read brought, so callers compare
// the whole of it. `last` is written only when a read took place.
Bytes read_some(LineDevice& device, size_t want, LineInput* last = nullptr) {
    Bytes got;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd p{device.read_fd(), POLLIN, 0};
        // The short poll brings the loop back to its deadline check even when the peer sends
        // nothing.
        if (poll(&p, 1, 20) != 1) continue;
        uint8_t buf[512];
        LineInput in = device.read(buf, sizeof buf);
        got.insert(got.end(), buf, buf + in.bytes);
        if (last) *last = in;
        // The bytes that came with the closing read are already in `got`, and `last` already holds
        // its closed flag.
        if (in.closed) break;
    }
    return got;
}

TEST(SplitHostPort, TakesNamesAddressesAndBracketedV6) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        const char* port;
    };
    // Ports run from 1 to 65535 in digits only, so 65535 passes while 0, 65536 and "12a" fail.
    // Brackets are stripped from the host, and a closing one must be followed by a colon.
    const Case cases[] = {
        {"127.0.0.1:2217", true, "127.0.0.1", "2217"},
        {"ts1.example:7001", true, "ts1.example", "7001"},
        {"[::1]:65535", true, "::1", "65535"},
        {"localhost", false, "", ""},
        {":2217", false, "", ""},
        {"host:", false, "", ""},
        {"host:0", false, "", ""},
        {"host:65536", false, "", ""},
        {"host:12a", false, "", ""},
        {"[::1]2217", false, "", ""},
        {"[::1:2217", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string host, port, error;
        EXPECT_EQ(split_host_port(c.text, host, port, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            // A refusal has to quote the text it was given, whole.
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
        }
    }
}

TEST(TcpDevice, RateComesFromTheNameAndTheFormatIsN81) {
    struct Case {
        const char* suffix;
        const char* params;
    };
    const Case cases[] = {
        {"", "115200N81"},
        {"?rate=9600", "9600N81"},
        {"?local&rate=921600", "921600N81"},
    };
    for (const Case& c : cases) {
        FakeComPortServer peer(raw_peer());
        std::string error;
        auto device = open_tcp(peer.port(), c.suffix, error);
        ASSERT_NE(device, nullptr) << error;
        // Without a rate in the name the line still reports 115200, although nothing is paced
        // then.
        EXPECT_EQ(device->line_params(), c.params);
        EXPECT_FALSE(device->can_break());
        // A plain socket carries no modem signals, so CTS and carrier read as present while the
        // connection is up.
        EXPECT_TRUE(has(device->modem_status(), ModemLines::cts | ModemLines::dcd));
    }
}

TEST(TcpDevice, BadOptionsAndRefusedConnectionsAreClearErrors) {
    FakeComPortServer peer(raw_peer());
    const std::string closed = test::closed_local_port();
    struct Case {
        std::string port;
        std::string suffix;
        std::string reason;
    };
    // The last two rows fail on the address itself: one has an empty port after a second colon,
    // the other a port above 65535. The closed port is well formed and fails only at the
    // connection, so its error names host and port.
    const Case cases[] = {
        {peer.port(), "?rate=fast", "\"rate=fast\" needs a rate"},
        {peer.port(), "?rate=0", "\"rate=0\" needs a rate"},
        {peer.port(), "?parity=E", "unknown option \"parity=E\""},
        {closed, "", "127.0.0.1:" + closed},
        {":", "", "not host:port"},
        {"70000", "", "not host:port"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(open_tcp(c.port, c.suffix, error), nullptr) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(TcpDevice, BytesPassUnchangedBothWaysAndBreaksAreIgnored) {
    FakeComPortServer peer(raw_peer());
    std::string error;
    auto device = open_tcp(peer.port(), "", error);
    ASSERT_NE(device, nullptr) << error;
    // All 256 values, so that a byte treated as a control or escape code on the way would show up
    // as a difference.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    device->set_break(true);  // nothing may reach the wire for it
    device->set_break(false);
    ASSERT_EQ(device->write(all.data(), all.size()), 256);
    EXPECT_TRUE(peer.wait_until([&] { return peer.data().size() >= 256; }));
    // An exact match also shows that the two break calls put nothing ahead of the data.
    EXPECT_EQ(peer.data(), all);
    peer.send_data(all);
    EXPECT_EQ(read_some(*device, 256), all);
}

// A rate given with the name paces the writes (the lead ahead of the line, at ten bit times a
// character); without one, or with "unpaced", the socket takes what it can.
TEST(TcpDevice, OnlyARateInTheNamePacesTheWrites) {
    struct Case {
        const char* suffix;
        ssize_t first_write;  // of 5000 bytes
        bool retry_on_timer;
    };
    auto lead = [](double cps) {
        // For rate=9600 this is 960 characters a second times kLead in seconds, with any fraction
        // cut off.
        return static_cast<ssize_t>(cps * std::chrono::duration<double>(LinePacer::kLead).count());
    };
    const Case cases[] = {
        {"?rate=115200", lead(11520), true},
        {"?rate=9600", lead(960), true},
        {"", 5000, false},
        {"?rate=9600&unpaced", 5000, false},
    };
    const Bytes block(5000, 0x41);
    for (const Case& c : cases) {
        FakeComPortServer peer(raw_peer());
        std::string error;
        auto device = open_tcp(peer.port(), c.suffix, error);
        ASSERT_NE(device, nullptr) << error;
        EXPECT_EQ(device->write(block.data(), block.size()), c.first_write) << c.suffix;
        if (c.retry_on_timer) {
            // Time runs on between the write and this question, so the remaining wait may be up to
            // 5 ms short of the full drop from kLead to kLow.
            EXPECT_GE(device->output_retry_ms(), (LinePacer::kLead - LinePacer::kLow).count() - 5)
                << c.suffix;
            // The lead is used up, so nothing is taken; 0 means try later, unlike the -1 of a lost
            // connection.
            EXPECT_EQ(device->write(block.data(), block.size()), 0) << c.suffix;
        }
        EXPECT_TRUE(peer.wait_until([&] { return peer.data().size() >= size_t(c.first_write); }));
        // The wait above ends at "at least"; this catches bytes sent beyond the count that write
        // reported.
        EXPECT_EQ(peer.data().size(), size_t(c.first_write)) << c.suffix;
    }
}

// Asking for nothing is no news of the connection: it is still up afterwards.
TEST(TcpDevice, AReadOfNothingIsNoClosedConnection) {
    FakeComPortServer peer(raw_peer());
    std::string error;
    auto device = open_tcp(peer.port(), "", error);
    ASSERT_NE(device, nullptr) << error;
    // With data waiting, where a recv of nothing returns 0 as at the end of a connection.
    peer.send_data(Bytes{'x'});
    pollfd readable{device->read_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 2000), 1);
    uint8_t none = 0;
    EXPECT_FALSE(device->read(&none, 0).closed);
    EXPECT_TRUE(has(device->modem_status(), ModemLines::dcd));
    EXPECT_EQ(device->write(reinterpret_cast<const uint8_t*>("z"), 1), 1);
}

TEST(TcpDevice, LostConnectionIsAClosedDeviceWithoutCarrier) {
    FakeComPortServer peer(raw_peer());
    std::string error;
    auto device = open_tcp(peer.port(), "", error);
    ASSERT_NE(device, nullptr) << error;
    peer.drop_client();
    LineInput last;
    // The peer sent nothing, so asking for one byte keeps the loop going until a read reports the
    // close.
    read_some(*device, 1, &last);
    EXPECT_TRUE(last.closed);
    // Checked after that read, which is where the device meets the end of the connection.
    EXPECT_FALSE(has(device->modem_status(), ModemLines::dcd));
    EXPECT_EQ(device->write(reinterpret_cast<const uint8_t*>("z"), 1), -1);
}

}  // namespace
}  // namespace orva
