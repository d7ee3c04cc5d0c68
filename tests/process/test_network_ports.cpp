// The network forms of a port through the real kit and the real orva: rfc2217:// on the
// virtual null-modem, tcp:// on a plain listener, and a refused connection.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "line/serial_port.h"
#include "platform/line_pacer.h"
#include "support/event_wait.h"
#include "support/fake_com_port_server.h"
#include "support/nullmodem_process.h"
#include "support/orva_process.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/telnet_test_client.h"

namespace orva::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Blocks on the port engine's notify descriptor until `done` (bounded by the hang guard).
bool wait_for(SerialPort& port, const std::function<bool()>& done) {
    return test::until_notified(*port.engine, done);
}

struct OpenPort {
    SerialPort port;
    explicit OpenPort(const std::string& name) {
        port.device_name = name;
        EXPECT_EQ(port_alloc_buffers(port, 4096, 4096), 1);
        EXPECT_EQ(port_open(port), 0) << port.open_error;
    }
    ~OpenPort() { port_close(port); }
};

TEST(NetworkPortsKit, BreakAtOneEndIsLineStatusBitFourAtTheOther) {
    NullModemProcess cable;
    std::string error;
    ASSERT_TRUE(cable.start({"--timeout", "60"}, error)) << error;
    OpenPort a(cable.name(0));
    OpenPort b(cable.name(1));
    ASSERT_EQ(a.port.line_params, "115200N81");
    // Each end sees the other's DTR as its carrier and RTS as its CTS.
    EXPECT_TRUE(wait_for(
        b.port, [&] { return has(b.port.modem_status, ModemLines::cts | ModemLines::dcd); }));
    EXPECT_FALSE(has(b.port.line_status, LineConditions::line_break));

    port_set_break(a.port, 1);
    std::this_thread::sleep_for(55ms);  // the break lasts one tick
    port_set_break(a.port, 0);
    ASSERT_TRUE(
        wait_for(b.port, [&] { return has(b.port.line_status, LineConditions::line_break); }));
    // As from a UART: the break also leaves one NUL byte in the data.
    ASSERT_TRUE(wait_for(b.port, [&] { return rx_waiting(b.port) > 0; }));
    EXPECT_EQ(port_get_byte(b.port), 0x00);
    clear_line_errors(b.port);
    EXPECT_FALSE(any(b.port.line_status));

    // RTS crosses to the far CTS.
    port_set_rts(a.port, 0);
    EXPECT_TRUE(wait_for(b.port, [&] { return !has(b.port.modem_status, ModemLines::cts); }));
    port_set_rts(a.port, 1);
    EXPECT_TRUE(wait_for(b.port, [&] { return has(b.port.modem_status, ModemLines::cts); }));
}

TEST(NetworkPortsKit, CtsHandshakeHoldsTransmissionWhileTheFarRtsIsLow) {
    NullModemProcess cable;
    std::string error;
    ASSERT_TRUE(cable.start({"--timeout", "60"}, error)) << error;
    OpenPort a(cable.name(0));
    TelnetTestClient far_end;
    ASSERT_TRUE(far_end.connect(cable.port(1)));
    far_end.pump_for(0.2);
    ASSERT_TRUE(wait_for(a.port, [&] { return has(a.port.modem_status, ModemLines::cts); }));
    port_set_handshake(a.port, ModemLines::cts);
    size_t replies = far_end.notices.size();
    far_end.send_com_port(telnet::kSetControl, telnet::kControlRtsOff);
    ASSERT_TRUE(far_end.wait_reply(telnet::kSetControl, 2, replies).has_value());
    ASSERT_TRUE(wait_for(a.port, [&] { return !has(a.port.modem_status, ModemLines::cts); }));

    const uint8_t text[] = "held";
    ASSERT_GE(port_write_block(a.port, text, 4), 0);
    far_end.pump_for(0.3);
    EXPECT_TRUE(far_end.data.empty());

    far_end.send_com_port(telnet::kSetControl, telnet::kControlRtsOn);
    ASSERT_TRUE(far_end.wait_data(4, 2));
    EXPECT_EQ(std::string(far_end.data.begin(), far_end.data.end()), "held");
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);  // every thread of this process, the engines' included
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(NetworkPortsKit, AnIdleLinkCostsNoCpu) {
    NullModemProcess cable;
    std::string error;
    ASSERT_TRUE(cable.start({"--timeout", "60"}, error)) << error;
    OpenPort a(cable.name(0));
    OpenPort b(cable.name(1));
    // Use every path that wakes the engine first: data, a break with its notice, RTS.
    const uint8_t text[] = "ping";
    ASSERT_GE(port_write_block(a.port, text, 4), 0);
    ASSERT_TRUE(wait_for(b.port, [&] { return rx_waiting(b.port) == 4; }));
    port_set_break(a.port, 1);
    port_set_break(a.port, 0);
    ASSERT_TRUE(
        wait_for(b.port, [&] { return has(b.port.line_status, LineConditions::line_break); }));
    port_set_rts(b.port, 0);
    port_set_rts(b.port, 1);
    std::this_thread::sleep_for(200ms);

    const double before = cpu_seconds();
    std::this_thread::sleep_for(1500ms);
    const double used = cpu_seconds() - before;
    EXPECT_LT(used, 0.075) << "two idle ports used " << used << " s of CPU in 1.5 s";
}

// What the kit hands to a server that takes everything at once: a paced port no faster than
// its line (plus the lead) and as fast, with the I/O thread asleep in between; an unpaced one
// at once.
struct PaceCase {
    const char* label;
    bool raw;  // tcp:// rather than rfc2217://
    const char* options;
    uint32_t rate;  // what the server reports (rfc2217://)
    uint8_t datasize, parity, stopsize;
    double cps;  // the line's characters per second; 0: unpaced
};
void PrintTo(const PaceCase& c, std::ostream* os) {
    *os << c.label;
}

class NetworkPortsPacing : public ::testing::TestWithParam<PaceCase> {};

TEST_P(NetworkPortsPacing, DataLeavesAtTheLinesRateWhileTheThreadSleeps) {
    const PaceCase& c = GetParam();
    FakeComPortServer::Behaviour b;
    b.raw = c.raw;
    b.rate = c.rate;
    b.datasize = c.datasize;
    b.parity = c.parity;
    b.stopsize = c.stopsize;
    FakeComPortServer server(b);
    OpenPort a(std::string(c.raw ? "tcp://" : "rfc2217://") + "127.0.0.1:" + server.port() +
               c.options);
    // Two seconds of the line.
    const size_t total = c.cps > 0 ? static_cast<size_t>(2 * c.cps) : 200000;
    const double lead = c.cps * std::chrono::duration<double>(LinePacer::kLead).count();
    std::vector<uint8_t> data(total);
    for (size_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>(i * 7);

    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    size_t queued = 0;
    double worst_ahead = 0;  // bytes at the server beyond what the line could have carried
    for (;;) {
        if (queued < total) {
            const size_t room = std::min<size_t>(a.port.tx_free.load(), total - queued);
            if (room > 0 &&
                port_write_block(a.port, data.data() + queued, static_cast<uint16_t>(room)) >= 0)
                queued += room;
        }
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        const size_t got = server.data().size();
        if (c.cps > 0) worst_ahead = std::max(worst_ahead, got - t * c.cps);
        if (got >= total || t > 10) break;
        std::this_thread::sleep_for(10ms);
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_before;
    ASSERT_EQ(server.data(), data);
    if (c.cps > 0) {
        EXPECT_GT(took, (total - lead) / c.cps - 0.05);
        EXPECT_LT(took, total / c.cps + 0.3);
        EXPECT_LT(worst_ahead, lead + 64) << "bytes at the server ahead of the line";
        // A thread that polled for room it may not use would burn the whole two seconds.
        EXPECT_LT(cpu, 0.25) << took << " s of line time cost " << cpu << " s of CPU";
    } else {
        EXPECT_LT(took, 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ports, NetworkPortsPacing,
    ::testing::Values(
        PaceCase{"Rfc2217At115200N81", false, "", 115200, 8, telnet::kParityNone, telnet::kStopOne,
                 11520},
        // Eleven bit times a character: 1 + 7 + 1 + 2.
        PaceCase{"Rfc2217At57600E72", false, "", 57600, 7, telnet::kParityEven, telnet::kStopTwo,
                 57600 / 11.0},
        // Through the wrapper that ignores the carrier: the pacer's retry must reach the engine.
        PaceCase{"Rfc2217LocalAt115200N81", false, "?local", 115200, 8, telnet::kParityNone,
                 telnet::kStopOne, 11520},
        PaceCase{"Rfc2217Unpaced", false, "?unpaced", 115200, 8, telnet::kParityNone,
                 telnet::kStopOne, 0},
        PaceCase{"TcpAtTheRateOfItsName", true, "?rate=115200", 0, 8, 0, 0, 11520},
        PaceCase{"TcpWithoutARate", true, "", 0, 8, 0, 0, 0},
        PaceCase{"TcpWithARateUnpaced", true, "?rate=9600&unpaced", 0, 8, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(NetworkPortsKit, ConnectionLostMidRunIsALostCarrier) {
    FakeComPortServer server;
    OpenPort a("rfc2217://127.0.0.1:" + server.port());
    ASSERT_TRUE(wait_for(a.port, [&] { return has(a.port.modem_status, ModemLines::dcd); }));
    server.drop_client();
    EXPECT_TRUE(wait_for(a.port, [&] { return !has(a.port.modem_status, ModemLines::dcd); }));
}

struct RunResult {
    int status = -1;
    std::string output;  // stdout, then stderr
};

// orva 1 X: port setup only, then the end for an action other than S or R.
RunResult run_orva_x(const std::string& port_name) {
    OrvaProcess orva;
    RunResult result;
    std::string error;
    if (!orva.start({"1", "X"}, {"ORVA_COM1=" + port_name}, error)) {
        result.output = error;
        return result;
    }
    orva.close_stdin();
    result.status = orva.wait_exit(30).value_or(-1);
    result.output = orva.output() + orva.errors();
    return result;
}

TEST(NetworkPortsOrva, ParametersLineShowsTheCablesRateAndFormat) {
    struct Case {
        const char* rate;
        const char* format;
        const char* params;
    };
    const Case cases[] = {{"115200", "N81", "115200N81"}, {"2400", "E71", "2400E71"}};
    for (const Case& c : cases) {
        NullModemProcess cable;
        std::string error;
        ASSERT_TRUE(cable.start({"--rate", c.rate, "--format", c.format, "--timeout", "60"}, error))
            << error;
        TelnetTestClient far_end;  // a fresh client has DTR on: the carrier for end a
        ASSERT_TRUE(far_end.connect(cable.port(1)));
        far_end.pump_for(0.2);
        RunResult run = run_orva_x(cable.name(0));
        EXPECT_NE(run.output.find(std::string("Using Com1 parameters =") + c.params + "\n"),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("N Normal End"), std::string::npos) << run.output;
        EXPECT_EQ(run.status, 0) << run.output;
    }
}

// An end of the cable with nobody on it is a powered port, so only a far program that drops
// its DTR takes the carrier away.
TEST(NetworkPortsOrva, NoCarrierAtStartOnlyWhenTheFarEndDropsDtr) {
    for (bool far_connected : {false, true}) {
        NullModemProcess cable;
        std::string error;
        ASSERT_TRUE(cable.start({"--timeout", "60"}, error)) << error;
        TelnetTestClient far_end;
        if (far_connected) {
            ASSERT_TRUE(far_end.connect(cable.port(1)));
            far_end.pump_for(0.2);
            far_end.send_com_port(telnet::kSetControl, telnet::kControlDtrOff);
            ASSERT_TRUE(far_end.wait_reply(telnet::kSetControl, 2).has_value());
        }
        RunResult run = run_orva_x(cable.name(0));
        EXPECT_NE(run.output.find("Using Com1 parameters =115200N81"), std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("No carrier found") != std::string::npos, far_connected)
            << run.output;
        EXPECT_EQ(run.output.find("Sending Break"), std::string::npos) << run.output;
        EXPECT_EQ(run.status, far_connected ? 1 : 0) << run.output;
    }
}

TEST(NetworkPortsOrva, TcpPortReportsTheRateFromItsName) {
    struct Case {
        const char* options;
        const char* params;
    };
    const Case cases[] = {{"", "115200N81"}, {"?rate=9600", "9600N81"}};
    for (const Case& c : cases) {
        FakeComPortServer::Behaviour raw;
        raw.raw = true;
        FakeComPortServer emulator(raw);
        RunResult run = run_orva_x("tcp://127.0.0.1:" + emulator.port() + c.options);
        EXPECT_NE(run.output.find(std::string("Using Com1 parameters =") + c.params + "\n"),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("N Normal End"), std::string::npos) << run.output;
        EXPECT_EQ(run.status, 0) << run.output;
    }
}

TEST(NetworkPortsOrva, RefusedConnectionIsAnOpenFailureNamingHostAndPort) {
    const std::string port = closed_local_port();
    for (const std::string scheme : {"rfc2217://", "tcp://"}) {
        RunResult run = run_orva_x(scheme + "127.0.0.1:" + port);
        EXPECT_NE(run.output.find("Async Open Failed Error no 3"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("127.0.0.1:" + port), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("refused"), std::string::npos) << run.output;
        EXPECT_EQ(run.status, 3) << run.output;
    }
}

// Raw TCP carries no break: an abort skips the break step, and the wait for the reason request
// still runs, so a peer that asks still gets the reason.
TEST(NetworkPortsOrva, AbortOverTcpSkipsTheBreakAndStillAnswersTheReasonRequest) {
    for (bool peer_asks : {true, false}) {
        ScratchDir dir;
        const std::string file = dir.write("DATA.TXT", "some data\n");
        FakeComPortServer::Behaviour raw;
        raw.raw = true;
        FakeComPortServer peer(raw);
        OrvaProcess orva;
        std::string error;
        ASSERT_TRUE(orva.start({"1", "S", file},
                               {"ORVA_COM1=tcp://127.0.0.1:" + peer.port(), "ORVA_TICK_SCALE=20"},
                               error))
            << error;
        // The sender calls with SYNC until answered; nobody answers, and ESC ends it.
        ASSERT_TRUE(peer.wait_until([&] { return !peer.data().empty(); }, 5s));
        EXPECT_EQ(peer.data()[0], 0x12);
        orva.write_stdin("\x1b");
        ASSERT_TRUE(orva.wait_for_output("Sending Break", 10)) << orva.output();
        size_t before_request = 0;
        if (peer_asks) {
            // Ask once the first try has timed out: the ring is emptied just before the break
            // step, so a request sent as soon as HIGH shows could be discarded with it.
            ASSERT_TRUE(orva.wait_for_output("ends the wait now\nB", 10)) << orva.output();
            before_request = peer.data().size();
            peer.send_data({0x52});  // REASON_REQUEST
        }
        std::optional<int> status = orva.wait_exit(20);
        ASSERT_TRUE(status.has_value()) << orva.output();
        EXPECT_EQ(*status, 1);
        EXPECT_NE(orva.output().find("ESC key pressed Break sent"), std::string::npos)
            << orva.output();
        const Bytes sent = peer.data();
        const std::string out = orva.output();
        if (peer_asks) {
            // The reason, and nothing else, after the request.
            EXPECT_EQ(Bytes(sent.begin() + before_request, sent.end()), Bytes{43}) << out;
        } else {
            // Every one of the 21 tries timed out, each with a "B".
            size_t high = out.find("HIGH");
            ASSERT_NE(high, std::string::npos) << out;
            EXPECT_EQ(std::count(out.begin() + high, out.end(), 'B'), 21) << out;
        }
    }
}

}  // namespace
}  // namespace orva::test
