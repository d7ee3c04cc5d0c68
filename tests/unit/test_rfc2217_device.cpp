// The RFC 2217 back-end against a scripted server on the loopback interface.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/line_device.h"
#include "platform/line_pacer.h"
#include "platform/open_line_device.h"
#include "platform/telnet_codec.h"
#include "support/event_wait.h"
#include "support/fake_com_port_server.h"

namespace orva {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::FakeComPortServer;
using Clock = std::chrono::steady_clock;

// Opens as the kit does, by name: "rfc2217://127.0.0.1:PORT?opt&opt".
std::unique_ptr<LineDevice> open_on(const FakeComPortServer& server, std::string& error,
                                    const std::vector<std::string>& options = {}) {
    std::string name = "rfc2217://127.0.0.1:" + server.port();
    for (size_t i = 0; i < options.size(); ++i) name += (i ? "&" : "?") + options[i];
    return open_line_device(name, error);
}

std::unique_ptr<LineDevice> open_ok(const FakeComPortServer& server,
                                    const std::vector<std::string>& options = {}) {
    std::string error;
    auto device = open_on(server, error, options);
    EXPECT_NE(device, nullptr) << error;
    return device;
}

constexpr int kGuardMs = static_cast<int>(test::kHangGuard.count());

bool readable(const LineDevice& device, int ms) {
    pollfd p{device.read_fd(), POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Reads as the kit's engine does (poll read_fd, then read) until `want` bytes or a time-out.
// Line bits, modem changes and a close are collected along the way.
struct Collected {
    Bytes data;
    LineConditions line_bits = LineConditions::none;
    bool modem_changed = false;
    bool closed = false;
};
Collected collect(LineDevice& device, size_t want, std::chrono::milliseconds bound = 2000ms,
                  std::function<bool(const Collected&)> done = nullptr) {
    Collected got;
    auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline && !got.closed) {
        if (done ? done(got) : got.data.size() >= want) break;
        if (!readable(device, 20)) continue;
        uint8_t buf[1000];
        LineInput in = device.read(buf, sizeof buf);
        got.data.insert(got.data.end(), buf, buf + in.bytes);
        got.line_bits |= in.line_bits;
        got.modem_changed |= in.modem_changed;
        got.closed |= in.closed;
    }
    return got;
}

// Writes everything as the engine does: write() while it takes bytes, poll write_fd otherwise.
// Counts the writes that ended inside an escaped 0xFF (the device then holds its second half).
void write_all(LineDevice& device, const Bytes& data, int* cut_escapes = nullptr) {
    size_t done = 0;
    auto deadline = Clock::now() + 5s;
    while ((done < data.size() || device.output_pending()) && Clock::now() < deadline) {
        ssize_t n = device.write(data.data() + done, data.size() - done);
        ASSERT_GE(n, 0);
        done += static_cast<size_t>(n);
        if (n > 0 && cut_escapes && device.output_pending()) ++*cut_escapes;
        if (n == 0) {
            pollfd p{device.write_fd(), POLLOUT, 0};
            poll(&p, 1, 20);
        }
    }
    ASSERT_EQ(done, data.size());
}

Bytes payload(std::initializer_list<uint8_t> bytes) {
    return Bytes(bytes);
}

struct FormatCase {
    uint32_t rate;
    uint8_t datasize, parity, stopsize;
    const char* params;
};

TEST(Rfc2217Open, ReadsTheServersRateAndFormatWithoutChangingThem) {
    using namespace telnet;
    const FormatCase cases[] = {
        {115200, 8, kParityNone, kStopOne, "115200N81"},
        {2400, 7, kParityEven, kStopOne, "2400E71"},
        {921600, 8, kParityOdd, kStopTwo, "921600O82"},
        {300, 5, kParityMark, kStopOneAndHalf, "300M51.5"},
        {65535, 8, kParitySpace, kStopOne, "65535S81"},  // 0xFF bytes, escaped in the answer
    };
    for (const FormatCase& c : cases) {
        FakeComPortServer::Behaviour b;
        b.rate = c.rate;
        b.datasize = c.datasize;
        b.parity = c.parity;
        b.stopsize = c.stopsize;
        FakeComPortServer server(b);
        auto device = open_ok(server);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->line_params(), c.params);
        // Every query carried the value 0, which asks without changing anything.
        EXPECT_EQ(server.commands_of(kSetBaudrate),
                  std::vector<Bytes>{payload({kSetBaudrate, 0, 0, 0, 0})});
        for (uint8_t command : {kSetDatasize, kSetParity, kSetStopsize})
            EXPECT_EQ(server.commands_of(command), std::vector<Bytes>{payload({command, 0})})
                << c.params;
    }
}

TEST(Rfc2217Open, DataThatArrivesDuringTheOpenIsDeliveredAfterIt) {
    FakeComPortServer::Behaviour b;
    b.greeting = {'h', 0xFF, 'i'};
    FakeComPortServer server(b);
    auto device = open_ok(server);
    ASSERT_NE(device, nullptr);
    // Already decoded by the open's waits: the descriptor must still say so.
    EXPECT_TRUE(readable(*device, 500));
    EXPECT_EQ(collect(*device, 3).data, (Bytes{'h', 0xFF, 'i'}));
}

TEST(Rfc2217Open, AsksForLineAndModemNotificationsAndRaisesDtrAndRts) {
    using namespace telnet;
    FakeComPortServer server;
    auto device = open_ok(server);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(server.commands_of(kSetLinestateMask),
              std::vector<Bytes>{payload({kSetLinestateMask, 0x1E})});
    auto modem_mask = server.commands_of(kSetModemstateMask);
    ASSERT_EQ(modem_mask.size(), 1u);
    EXPECT_EQ(modem_mask[0][1] & 0xB0, 0xB0);  // CTS, DSR and DCD
    EXPECT_EQ(server.commands_of(kSetControl),
              (std::vector<Bytes>{payload({kSetControl, kControlDtrOn}),
                                  payload({kSetControl, kControlRtsOn})}));
}

TEST(Rfc2217Open, FailsClearlyAndInBoundedTime) {
    struct Case {
        const char* what;
        FakeComPortServer::Behaviour behaviour;
        const char* reason;
    };
    FakeComPortServer::Behaviour silent;
    silent.answer_options = false;
    FakeComPortServer::Behaviour refusing;
    refusing.refuse_com_port = true;
    FakeComPortServer::Behaviour mute_format;
    mute_format.answer_format = false;
    // A busy server turns the client away in plain text instead of negotiating.
    FakeComPortServer::Behaviour busy;
    busy.answer_options = false;
    busy.greeting = {'\r', '\n', 'P', 'o',    'r',  't',  ' ', 'i', 'n', ' ',
                     'u',  's',  'e', '\x07', '\r', '\n', 'n', 'e', 'x', 't'};
    const Case cases[] = {
        {"no Telnet answers", silent, "no answer to the Telnet negotiation"},
        {"a busy server's words", busy,
         "no answer to the Telnet negotiation within 2.5 s (not an RFC 2217 server?); the "
         "server said: \"Port in use?\""},
        {"COM-PORT refused", refusing, "refused the COM-PORT option"},
        {"format never reported", mute_format, "did not report the line's rate and format"},
    };
    for (const Case& c : cases) {
        FakeComPortServer server(c.behaviour);
        std::string error;
        auto start = Clock::now();
        auto device = open_on(server, error);
        auto took = Clock::now() - start;
        EXPECT_EQ(device, nullptr) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find("127.0.0.1:" + server.port()), std::string::npos) << error;
        EXPECT_LT(took, 4s) << c.what;
    }
}

TEST(Rfc2217Open, RefusedConnectionNamesHostAndPort) {
    const std::string port = test::closed_local_port();
    std::string error;
    EXPECT_EQ(open_line_device("rfc2217://127.0.0.1:" + port, error), nullptr);
    EXPECT_NE(error.find("127.0.0.1:" + port), std::string::npos) << error;
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
}

TEST(Rfc2217Open, UnknownOptionIsAnError) {
    FakeComPortServer server;
    std::string error;
    EXPECT_EQ(open_on(server, error, {"fast"}), nullptr);
    EXPECT_NE(error.find("unknown option \"fast\""), std::string::npos) << error;
    EXPECT_EQ(server.commands().size(), 0u);  // refused before any connection
}

TEST(Rfc2217Modem, FollowsTheServersNotifications) {
    struct Case {
        std::optional<uint8_t> initial;
        std::vector<std::string> options;
        ModemLines expected;
    };
    const Case cases[] = {
        {uint8_t{0x00}, {}, ModemLines::none},
        {uint8_t{0x00}, {"local"}, ModemLines::dcd},  // the carrier test passes against ser2net
        {uint8_t{0xB0}, {}, ModemLines::cts | ModemLines::dsr | ModemLines::dcd},
        {uint8_t{0x10}, {}, ModemLines::cts},
        // A server that never reports modem lines: they read as present.
        {std::nullopt, {}, ModemLines::cts | ModemLines::dsr | ModemLines::dcd},
    };
    for (const Case& c : cases) {
        FakeComPortServer::Behaviour b;
        b.modem_on_mask = c.initial;
        FakeComPortServer server(b);
        auto device = open_ok(server, c.options);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->modem_status(), c.expected) << int(c.initial.value_or(0xEE));
    }
}

TEST(Rfc2217Modem, ChangesWakeTheReaderAndShowInModemStatus) {
    FakeComPortServer::Behaviour b;
    b.modem_on_mask = 0x00;
    FakeComPortServer server(b);
    auto device = open_ok(server);
    ASSERT_NE(device, nullptr);
    collect(*device, 0, 200ms);  // the state reported at open
    ASSERT_FALSE(any(device->modem_status() & (ModemLines::cts | ModemLines::dcd)));

    server.notify_modem(0x10 | 0x80 | 0x01 | 0x08);  // CTS and DCD rise, with their deltas
    Collected got = collect(*device, 0, 2s, [](const Collected& c) { return c.modem_changed; });
    EXPECT_TRUE(got.modem_changed);
    EXPECT_EQ(device->modem_status(), ModemLines::cts | ModemLines::dcd);

    server.notify_modem(0x80 | 0x01);  // CTS falls
    got = collect(*device, 0, 2s, [](const Collected& c) { return c.modem_changed; });
    EXPECT_TRUE(got.modem_changed);
    EXPECT_EQ(device->modem_status(), ModemLines::dcd);
}

TEST(Rfc2217Line, NotificationsBecomeLineBits) {
    struct Case {
        uint8_t linestate;
        LineConditions bits;
    };
    const Case cases[] = {
        {0x10, LineConditions::line_break},
        {0x04, LineConditions::parity},
        {0x08, LineConditions::framing},
        {0x02, LineConditions::overrun},
        {0x01 | 0x20 | 0x40, LineConditions::none},  // data ready and transmitter empty
        {0x1E, LineConditions::line_break | LineConditions::parity | LineConditions::framing |
                   LineConditions::overrun},
    };
    FakeComPortServer server;
    auto device = open_ok(server);
    ASSERT_NE(device, nullptr);
    for (const Case& c : cases) {
        server.notify_line(c.linestate);
        server.send_data({0x5A});  // a marker after it, so that the notification has surely come
        Collected got = collect(*device, 1);
        EXPECT_EQ(got.data, Bytes{0x5A});
        EXPECT_EQ(got.line_bits, c.bits) << int(c.linestate);
    }
}

TEST(Rfc2217Data, BreakArrivesWithItsNulByte) {
    FakeComPortServer server;
    auto device = open_ok(server);
    ASSERT_NE(device, nullptr);
    Bytes bytes;
    telnet::append_escaped(bytes, Bytes{'a'});
    telnet::append_com_port(bytes, telnet::kNotifyLinestate + telnet::kServerReply, 0x10);
    telnet::append_escaped(bytes, Bytes{0x00, 'b'});
    server.send_raw(bytes);
    Collected got = collect(*device, 3);
    EXPECT_EQ(got.data, (Bytes{'a', 0x00, 'b'}));
    EXPECT_EQ(got.line_bits, LineConditions::line_break);
}

// A break behind more data than one read takes: it comes with the read that hands over the last
// byte before it, never sooner, and none of the bytes after it comes in that read.
TEST(Rfc2217Data, ABreakWaitsForTheBytesBeforeIt) {
    struct Case {
        size_t before;  // data bytes ahead of the break
        size_t cap;     // what each read may take
    };
    const Case cases[] = {{3000, 1000}, {2500, 1000}, {999, 1000}, {1000, 1000}, {0, 1000}};
    for (const Case& c : cases) {
        FakeComPortServer server;
        auto device = open_ok(server);
        ASSERT_NE(device, nullptr);
        Bytes bytes;
        Bytes ahead(c.before);
        for (size_t i = 0; i < ahead.size(); ++i) ahead[i] = static_cast<uint8_t>(i * 7 + 1);
        telnet::append_escaped(bytes, ahead);
        telnet::append_com_port(bytes, telnet::kNotifyLinestate + telnet::kServerReply, 0x10);
        telnet::append_escaped(bytes, Bytes{0x00, 'b'});
        server.send_raw(bytes);

        Bytes got;
        size_t at_break = SIZE_MAX;  // bytes handed over when the break came
        auto deadline = Clock::now() + 2s;
        while (got.size() < c.before + 2 && Clock::now() < deadline) {
            if (!readable(*device, 20)) continue;
            std::vector<uint8_t> buf(c.cap);
            LineInput in = device->read(buf.data(), buf.size());
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(in.bytes));
            if (has(in.line_bits, LineConditions::line_break)) {
                EXPECT_EQ(at_break, SIZE_MAX) << "a second break, before=" << c.before;
                at_break = got.size();
            }
        }
        Bytes all = ahead;
        all.insert(all.end(), {0x00, 'b'});
        EXPECT_EQ(got, all) << "before=" << c.before;
        EXPECT_EQ(at_break, c.before) << "before=" << c.before;
    }
}

Bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes bytes(n);
    // Many 0xFF, so that escapes fall on every boundary of a partial write.
    for (auto& b : bytes) b = rng() % 3 == 0 ? 0xFF : static_cast<uint8_t>(rng());
    return bytes;
}

TEST(Rfc2217Data, EscapingSurvivesBothWays) {
    FakeComPortServer server;
    auto device = open_ok(server);
    ASSERT_NE(device, nullptr);
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    all.push_back(0xFF);
    all.push_back(0xFF);

    write_all(*device, all);
    EXPECT_TRUE(server.wait_until([&] { return server.data().size() >= all.size(); }));
    EXPECT_EQ(server.data(), all);

    server.send_data(all);
    EXPECT_EQ(collect(*device, all.size()).data, all);
}

TEST(Rfc2217Data, ABlockGoesOutInOneWriteWhileTheSocketTakesIt) {
    // One write per block, not per escape chunk: each short write costs the engine a poll and
    // the program a wake-up, which is what held the unpaced rate under 100 MB/s.
    FakeComPortServer server;
    auto device = open_ok(server, {"unpaced"});
    ASSERT_NE(device, nullptr);
    const Bytes block = random_bytes(6000, 3);
    ssize_t taken = device->write(block.data(), block.size());
    EXPECT_GT(taken, 4096) << "the write stopped after a chunk although the socket had room";
    ASSERT_GE(taken, 0);
    Bytes rest(block.begin() + taken, block.end());
    write_all(*device, rest);
    EXPECT_TRUE(server.wait_until([&] { return server.data().size() >= block.size(); }));
    EXPECT_EQ(server.data(), block);
}

TEST(Rfc2217Data, PartialWritesNeverCutASequence) {
    // A small receive window makes most writes come back short, at arbitrary offsets. Blocks
    // go out until some writes have ended inside an escape: a server that reads quickly leaves
    // few writes short, so it may take many blocks.
    FakeComPortServer::Behaviour b;
    b.receive_buffer = 4096;
    FakeComPortServer server(b);
    auto device = open_ok(server, {"unpaced"});
    ASSERT_NE(device, nullptr);
    Bytes expected;
    int cut_escapes = 0;
    unsigned round = 0;
    for (; round < 200 && cut_escapes < 3; ++round) {
        const Bytes block = random_bytes(50000, round);
        write_all(*device, block, &cut_escapes);
        expected.insert(expected.end(), block.begin(), block.end());
        // A command between data, where a half-sent escape would break it.
        device->set_rts(round % 2 == 1);
    }
    ASSERT_GT(cut_escapes, 0) << "no write ended inside an escape: the case was not exercised";
    EXPECT_TRUE(server.wait_until([&] { return server.data().size() >= expected.size(); }, 10s));
    EXPECT_EQ(server.data(), expected);
    // Every command arrived whole: DTR and RTS of the open, then one RTS per block.
    EXPECT_EQ(server.commands_of(telnet::kSetControl).size(), 2 + round);
    EXPECT_EQ(server.commands_of(telnet::kSetControl).back(),
              payload({telnet::kSetControl,
                       (round - 1) % 2 == 1 ? telnet::kControlRtsOn : telnet::kControlRtsOff}));
}

// Paced at the server's 115200 bit/s 8N1 (11520 characters a second): a write takes the lead,
// and the device says when the next one may go, once the line has sent all but the low mark;
// a socket that is full instead is left to write_fd(), as before.
constexpr double kCps115200 = 11520;
const size_t kLead115200 =
    static_cast<size_t>(kCps115200 * std::chrono::duration<double>(LinePacer::kLead).count());
const double kRefill115200 =
    kCps115200 * std::chrono::duration<double>(LinePacer::kLead - LinePacer::kLow).count();

TEST(Rfc2217Pacing, APacedOutWriteSaysWhenToTryAgain) {
    FakeComPortServer server;
    auto device = open_ok(server);
    ASSERT_NE(device, nullptr);
    const Bytes block = random_bytes(5000, 5);
    const ssize_t first = device->write(block.data(), block.size());
    EXPECT_EQ(first, static_cast<ssize_t>(kLead115200));
    const int retry = device->output_retry_ms();
    const auto refill_ms = (LinePacer::kLead - LinePacer::kLow).count();
    EXPECT_GE(retry, refill_ms - 5);
    EXPECT_LE(retry, refill_ms);
    EXPECT_EQ(device->write(block.data() + first, block.size() - first), 0);
    EXPECT_GE(device->output_retry_ms(), 1);
    // The pacer's own deadline is what is checked: the write after it takes the refill.
    std::this_thread::sleep_for(std::chrono::milliseconds(device->output_retry_ms()));
    const ssize_t next = device->write(block.data() + first, block.size() - first);
    EXPECT_NEAR(static_cast<double>(next), kRefill115200, 20);
    EXPECT_TRUE(server.wait_until([&] { return server.data().size() >= size_t(first + next); }));
}

TEST(Rfc2217Pacing, AFullSocketIsLeftToTheWriteHandle) {
    FakeComPortServer::Behaviour b;
    b.rate = 100'000'000;  // a lead far larger than the socket holds
    b.receive_buffer = 4096;
    FakeComPortServer server(b);
    auto device = open_ok(server);
    ASSERT_NE(device, nullptr);
    server.pause_reading();
    const Bytes block = random_bytes(65536, 6);
    ssize_t taken = 0;
    for (int i = 0; i < 100 && taken >= 0; ++i) {
        taken = device->write(block.data(), block.size());
        if (taken < static_cast<ssize_t>(block.size())) break;
    }
    ASSERT_GE(taken, 0);
    ASSERT_LT(taken, static_cast<ssize_t>(block.size())) << "the socket never filled";
    EXPECT_EQ(device->output_retry_ms(), -1);
    server.resume_reading();
}

// A purge drops what the server holds for its line: the lead is free again at once.
TEST(Rfc2217Pacing, ATransmitPurgeFreesTheLead) {
    FakeComPortServer server;
    auto device = open_ok(server);
    ASSERT_NE(device, nullptr);
    const Bytes block = random_bytes(2000, 7);
    EXPECT_EQ(device->write(block.data(), block.size()), static_cast<ssize_t>(kLead115200));
    EXPECT_EQ(device->write(block.data(), block.size()), 0);
    device->flush_output();
    EXPECT_EQ(device->write(block.data(), block.size()), static_cast<ssize_t>(kLead115200));
}

TEST(Rfc2217Control, UnansweredSetControlDoesNotHang) {
    using namespace telnet;
    FakeComPortServer::Behaviour b;
    b.answer_control = false;
    FakeComPortServer server(b);
    auto device = open_ok(server);
    ASSERT_NE(device, nullptr);
    auto start = Clock::now();
    device->set_break(true);
    device->set_break(false);
    device->set_dtr(false);
    device->set_rts(false);
    EXPECT_LT(Clock::now() - start, 400ms);
    EXPECT_TRUE(server.wait_until([&] { return server.commands_of(kSetControl).size() == 6; }));
    EXPECT_EQ(server.commands_of(kSetControl),
              (std::vector<Bytes>{
                  payload({kSetControl, kControlDtrOn}), payload({kSetControl, kControlRtsOn}),
                  payload({kSetControl, kControlBreakOn}), payload({kSetControl, kControlBreakOff}),
                  payload({kSetControl, kControlDtrOff}), payload({kSetControl, kControlRtsOff})}));
}

TEST(Rfc2217Control, DataDecodedWhileWaitingForAnAnswerStillWakesTheReader) {
    FakeComPortServer server;
    auto device = open_ok(server);
    ASSERT_NE(device, nullptr);
    collect(*device, 0, 100ms);
    server.send_data({'x', 'y'});
    ASSERT_TRUE(readable(*device, kGuardMs)) << "the data never reached the socket";
    device->set_break(true);  // its wait for the answer reads the socket, data and all
    EXPECT_TRUE(readable(*device, 500));
    EXPECT_EQ(collect(*device, 2).data, (Bytes{'x', 'y'}));
}

// A peer streaming at full speed while we abort: the answer to the break sits behind more data
// than the inbox holds. Waiting it out made the break a quarter second late and gave up on
// answers for good.
TEST(Rfc2217Control, AnAnswerBehindAFullInboxNeitherStallsNorIsGivenUpOn) {
    FakeComPortServer server;
    auto device = open_ok(server);
    ASSERT_NE(device, nullptr);
    collect(*device, 0, 100ms);
    std::mt19937 random(7);
    Bytes flood(40000);
    for (auto& b : flood) b = static_cast<uint8_t>(random());
    server.send_data(flood);
    // Time for the whole flood to reach the socket: its first byte alone would not fill the inbox.
    std::this_thread::sleep_for(100ms);

    auto start = Clock::now();
    device->set_break(true);
    EXPECT_LT(Clock::now() - start, 150ms);
    EXPECT_EQ(collect(*device, flood.size()).data, flood);

    // Its answer was read with the data, so the server still counts as one that answers: with
    // the server no longer reading, the next call waits for its answer again.
    server.pause_reading();
    start = Clock::now();
    device->set_break(false);
    EXPECT_GE(Clock::now() - start, 200ms);
    server.resume_reading();
}

TEST(Rfc2217Flush, PurgesAtTheServerAndDropsWhatHasArrived) {
    using namespace telnet;
    FakeComPortServer server;
    auto device = open_ok(server);
    ASSERT_NE(device, nullptr);
    server.send_data({'o', 'l', 'd'});
    ASSERT_TRUE(readable(*device, kGuardMs)) << "the old bytes never reached the socket";
    device->flush_input();
    server.send_data({'n', 'e', 'w'});
    EXPECT_EQ(collect(*device, 3).data, (Bytes{'n', 'e', 'w'}));
    device->flush_output();
    EXPECT_TRUE(server.wait_until([&] { return server.commands_of(kPurgeData).size() == 2; }));
    EXPECT_EQ(server.commands_of(kPurgeData),
              (std::vector<Bytes>{payload({kPurgeData, kPurgeReceive}),
                                  payload({kPurgeData, kPurgeTransmit})}));
}

TEST(Rfc2217Lost, ConnectionLossIsAClosedDeviceWithoutCarrier) {
    for (bool local : {false, true}) {
        FakeComPortServer server;
        auto device =
            open_ok(server, local ? std::vector<std::string>{"local"} : std::vector<std::string>{});
        ASSERT_NE(device, nullptr);
        collect(*device, 0, 100ms);
        ASSERT_TRUE(has(device->modem_status(), ModemLines::dcd));
        server.drop_client();
        Collected got = collect(*device, 0, 2s, [](const Collected& c) { return c.closed; });
        EXPECT_TRUE(got.closed);
        EXPECT_TRUE(got.modem_changed);
        EXPECT_EQ(bool(device->modem_status() & ModemLines::dcd), local);
        EXPECT_EQ(device->write(reinterpret_cast<const uint8_t*>("z"), 1), -1);
        // Once reported, the loss does not keep the descriptor readable (no spinning reader).
        EXPECT_FALSE(readable(*device, 50));
        auto start = Clock::now();
        device->set_break(true);
        device->drain(3000);
        EXPECT_LT(Clock::now() - start, 100ms);
    }
}

// Fills the socket as the engine would: write until it takes nothing more.
size_t fill_socket(LineDevice& device) {
    const Bytes chunk = random_bytes(4096, 4);
    size_t total = 0;
    for (int idle = 0; idle < 30;) {  // 300 ms without progress: longer than a delayed ACK
        ssize_t n = device.write(chunk.data(), chunk.size());
        if (n > 0) {
            total += static_cast<size_t>(n);
            idle = 0;
        } else {
            ++idle;
            // The quiet is what says the socket is full; the pacer may refuse writes while the
            // write handle is ready, so the handle cannot say it.
            std::this_thread::sleep_for(10ms);
        }
    }
    return total;
}

TEST(Rfc2217Close, EndsTheConnectionInOrderEvenWithUnreadInput) {
    FakeComPortServer server;
    auto device = open_ok(server);
    ASSERT_NE(device, nullptr);
    server.send_data({'u', 'n', 'r', 'e', 'a', 'd'});
    server.notify_modem(0x90);
    ASSERT_TRUE(readable(*device, kGuardMs)) << "nothing reached the socket to be left unread";
    device.reset();
    ASSERT_TRUE(server.wait_until([&] { return server.client_ending() != 0; }));
    EXPECT_EQ(server.client_ending(), 1) << "the connection was reset, not ended";
}

TEST(Rfc2217Drain, WaitsUntilThePeerHasTakenEverythingWithinABound) {
    FakeComPortServer::Behaviour b;
    b.receive_buffer = 4096;
    for (bool peer_resumes : {true, false}) {
        FakeComPortServer server(b);
        auto device = open_ok(server);
        ASSERT_NE(device, nullptr);
        server.pause_reading();
        const size_t written = fill_socket(*device);
        std::thread resume_later([&] {
            std::this_thread::sleep_for(300ms);
            if (peer_resumes) server.resume_reading();
        });
        auto start = Clock::now();
        device->drain(3000);
        auto took = Clock::now() - start;
        resume_later.join();
        if (peer_resumes) {
            EXPECT_GE(took, 250ms);
            EXPECT_LT(took, 1500ms);
            server.resume_reading();
            EXPECT_TRUE(server.wait_until([&] { return server.data().size() == written; }));
        } else {
            EXPECT_GE(took, 2500ms);  // gave up at its bound
            EXPECT_LT(took, 4000ms);
        }
    }
}

}  // namespace
}  // namespace orva
