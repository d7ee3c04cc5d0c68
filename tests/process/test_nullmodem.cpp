// The real orva-nullmodem, driven by plain RFC 2217 clients on both ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/telnet_codec.h"
#include "support/nullmodem_process.h"
#include "support/process.h"
#include "support/telnet_test_client.h"

namespace orva::test {
namespace {

namespace tn = telnet;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kCts = tn::kModemstateCts;
constexpr uint8_t kDsr = tn::kModemstateDsr;
constexpr uint8_t kDcd = tn::kModemstateDcd;
// Used both as the mask and as the wanted value: (kLines, kLines) waits for all three on, (kLines,
// 0) for all three off. The delta bits lie outside the mask, so a state that differs only in those
// still matches.
constexpr uint8_t kLines = kCts | kDsr | kDcd;

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The cast wraps at 256, so counting(300) runs 0 to 255 and then 0 to 43. It starts at 0, which
// the pty test relies on to tell this data from its 's' probes.
Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

// An idle port shows its lines on too, and a session begins only once the cable has seen a pty
// open (it looks every 10 ms, later under load): until then what goes in is lost. Sends a probe
// every 20 ms until one comes through, which shows that the session has begun.
template <typename Probe, typename Came>
bool probe_until_the_session_begins(Probe probe, Came came) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // Probing comes before the check, and several probes may be on their way when the first
        // one arrives. Callers must therefore expect surplus probes and drain or skip them. With
        // at least 20 ms a round, at most 250 go out in the 5 seconds.
        probe();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (came()) return true;
    }
    return false;
}

// A cable with a client on each rfc2217 end, both connected and seeing each other.
class Cable : public ::testing::Test {
  protected:
    // Takes args by value so that it can add its own timeout. That timeout lets the program end by
    // itself if no client ever comes. A test that needs another timeout has to call cable.start
    // directly. The function returns void because the ASSERT macros need that.
    void start(std::vector<std::string> args, bool connect_both = true) {
        args.push_back("--timeout");
        args.push_back("60");
        std::string error;
        ASSERT_TRUE(cable.start(args, error)) << error;
        // For tests with a pty end, or tests that choose the order of connecting themselves. The
        // client pointers are still null then, and the test creates those it uses.
        if (!connect_both) return;
        for (int e = 0; e < 2; ++e) {
            client[e] = std::make_unique<TelnetTestClient>();
            ASSERT_TRUE(client[e]->connect(cable.port(e))) << "end " << e;
        }
        // Each sees the other's RTS and DTR, which a fresh client has on.
        for (int e = 0; e < 2; ++e)
            ASSERT_TRUE(client[e]->wait_modem_state(kLines, kLines, 5)) << "end " << e;
    }

    // Linestate notices that end e received, as (data offset, bits).
    std::vector<std::pair<size_t, uint8_t>> linestates(int e) {
        // Looks only at what end e has already read, so the caller must wait or pump first. The
        // offset is the number of data bytes received before the notice: one that comes after "xy"
        // has offset 2. Server notices carry the client's command code plus kServerReply, and an
        // empty value is skipped before value[0] is read.
        std::vector<std::pair<size_t, uint8_t>> found;
        for (const auto& n : client[e]->notices)
            if (n.command == tn::kNotifyLinestate + tn::kServerReply && !n.value.empty())
                found.emplace_back(n.data_offset, n.value[0]);
        return found;
    }

    // Index 0 is end a and index 1 is end b, for port(), name() and client[] alike. Members are
    // destroyed in reverse order, so the clients go before the process they talk to.
    NullModemProcess cable;
    std::unique_ptr<TelnetTestClient> client[2];
};

TEST_F(Cable, CarriesEveryByteValueBothWays) {
    start({"--rate", "921600"});
    Bytes a_to_b = counting(4096);  // every value, 0xFF included, sixteen times
    // 0xFF is the telnet IAC byte and has to be doubled on the wire, so this block is nothing but
    // escapes: 1000 data bytes travel as 2000.
    Bytes b_to_a(1000, 0xFF);
    client[0]->send_data(a_to_b);
    client[1]->send_data(b_to_a);
    ASSERT_TRUE(client[1]->wait_data(a_to_b.size(), 10));
    ASSERT_TRUE(client[0]->wait_data(b_to_a.size(), 10));
    // wait_data is satisfied once enough bytes are there. Reading on for a moment lets a surplus
    // or doubled byte show up, so that the comparisons below catch it.
    client[0]->pump_for(0.1);
    client[1]->pump_for(0.1);
    EXPECT_EQ(client[1]->data, a_to_b);
    EXPECT_EQ(client[0]->data, b_to_a);
}

TEST_F(Cable, AClientSetsItsOwnEndsRateAndFormat) {
    // E72 is even parity, 7 data bits and 2 stop bits, which the first query of each setting below
    // must report.
    start({"--rate", "57600", "--format", "E72"});
    TelnetTestClient& c = *client[0];
    // The asked value is 32 bits wide because a rate travels as four bytes, highest first: 9600 is
    // 0x2580, so the answer is 00 00 25 80. The other settings travel as a single byte.
    struct Request {
        uint8_t command;
        uint32_t asked;  // 0 asks
        Bytes answer;
    };
    // The order of the rows matters, as each one starts from the state the rows before it left. A
    // value the cable does not take is answered with the one still in force: data size 9 gets 8,
    // parity 6 gets none, and one and a half stop bits gets one.
    const Request requests[] = {
        {tn::kSetBaudrate, 0, {0x00, 0x00, 0xE1, 0x00}},  // the starting 57600
        {tn::kSetBaudrate, 9600, {0x00, 0x00, 0x25, 0x80}},
        {tn::kSetBaudrate, 0, {0x00, 0x00, 0x25, 0x80}},
        {tn::kSetBaudrate, 10, {0x00, 0x00, 0x25, 0x80}},  // below 50: kept at 9600
        {tn::kSetDatasize, 0, {7}},
        {tn::kSetDatasize, 8, {8}},
        {tn::kSetDatasize, 9, {8}},
        {tn::kSetParity, 0, {tn::kParityEven}},
        {tn::kSetParity, tn::kParityNone, {tn::kParityNone}},
        {tn::kSetParity, 6, {tn::kParityNone}},
        {tn::kSetStopsize, 0, {tn::kStopTwo}},
        {tn::kSetStopsize, tn::kStopOne, {tn::kStopOne}},
        {tn::kSetStopsize, tn::kStopOneAndHalf, {tn::kStopOne}},
    };
    for (const Request& r : requests) {
        // Remembers where the new notices start. The same command is asked several times, and
        // without this an earlier answer could be taken for the new one.
        size_t from = c.notices.size();
        if (r.command == tn::kSetBaudrate)
            c.send_com_port_u32(r.command, r.asked);
        else
            c.send_com_port(r.command, static_cast<uint8_t>(r.asked));
        auto answer = c.wait_reply(r.command, 5, from);
        ASSERT_TRUE(answer) << int(r.command);
        EXPECT_EQ(*answer, r.answer) << "command " << int(r.command) << " asked " << r.asked;
    }
    // The other end keeps its own.
    client[1]->send_com_port_u32(tn::kSetBaudrate, 0);
    auto other = client[1]->wait_reply(tn::kSetBaudrate, 5);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, (Bytes{0x00, 0x00, 0xE1, 0x00}));
    // The next program on end a finds the starting values again.
    client[0]->close();
    // End b stays connected meanwhile, so it is the new connection at end a, not a restart of the
    // cable, that brings the values back to 57600 and 7 bits.
    TelnetTestClient next;
    ASSERT_TRUE(next.connect(cable.port(0)));
    next.send_com_port_u32(tn::kSetBaudrate, 0);
    next.send_com_port(tn::kSetDatasize, 0);
    auto rate = next.wait_reply(tn::kSetBaudrate, 5);
    auto size = next.wait_reply(tn::kSetDatasize, 5);
    ASSERT_TRUE(rate && size);
    EXPECT_EQ(*rate, (Bytes{0x00, 0x00, 0xE1, 0x00}));
    EXPECT_EQ(*size, Bytes{7});
}

TEST_F(Cable, DeliversABreakAsLineStateThenNulInOrder) {
    start({});
    // Asks for every kind of line state notice. The reply is awaited before the break is sent,
    // because the two requests travel on different connections and nothing else puts them in
    // order.
    client[1]->send_com_port(tn::kSetLinestateMask, 0xFF);
    ASSERT_TRUE(client[1]->wait_reply(tn::kSetLinestateMask, 5));
    client[0]->send_data(text("xy"));
    client[0]->send_com_port(tn::kSetControl, tn::kControlBreakOn);
    client[0]->send_com_port(tn::kSetControl, tn::kControlBreakOff);
    client[0]->send_data(text("z"));
    // Four bytes: x, y, the NUL that stands for the break, and z.
    ASSERT_TRUE(client[1]->wait_data(4, 5));
    EXPECT_EQ(client[1]->data, (Bytes{'x', 'y', 0, 'z'}));
    auto states = linestates(1);
    // One notice only: the end of the break is not reported as a second one.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].first, 2u) << "the notice must come just before the NUL";
    EXPECT_EQ(states[0].second, tn::kLinestateBreak);
    // The sender's requests are answered.
    size_t answers = 0;
    for (const auto& n : client[0]->notices)
        if (n.command == tn::kSetControl + tn::kServerReply) ++answers;
    // So far the test has waited only on end b, so a's two replies may still be unread. This reads
    // on until both are counted.
    client[0]->pump_until(
        [&] {
            // The condition is evaluated again and again over the whole list, so the count must
            // start from zero each time.
            answers = 0;
            for (const auto& n : client[0]->notices)
                if (n.command == tn::kSetControl + tn::kServerReply) ++answers;
            return answers == 2;
        },
        5);
    EXPECT_EQ(answers, 2u);
}

TEST_F(Cable, WithoutALineStateMaskABreakIsOnlyTheNul) {
    start({});
    client[0]->send_com_port(tn::kSetControl, tn::kControlBreakOn);
    client[0]->send_com_port(tn::kSetControl, tn::kControlBreakOff);
    ASSERT_TRUE(client[1]->wait_data(1, 5));
    // Gives an unwanted line state notice or a second byte time to arrive before their absence is
    // checked.
    client[1]->pump_for(0.1);
    EXPECT_EQ(client[1]->data, Bytes{0});
    EXPECT_TRUE(linestates(1).empty());
}

TEST_F(Cable, ModemLinesFollowTheFarEndsRtsAndDtr) {
    start({});
    struct Step {
        uint8_t control;  // sent by end a
        uint8_t b_sees;   // CTS/DSR/DCD at end b afterwards
    };
    // RTS at one end is CTS at the other, and DTR is both DSR and DCD. The steps build on each
    // other: RTS off leaves DSR and DCD, DTR off then leaves nothing, RTS on brings back CTS
    // alone, and DTR on completes the three.
    const Step steps[] = {
        {tn::kControlRtsOff, kDsr | kDcd},
        {tn::kControlDtrOff, 0},
        {tn::kControlRtsOn, kCts},
        {tn::kControlDtrOn, kLines},
    };
    for (const Step& s : steps) {
        size_t from = client[0]->notices.size();
        client[0]->send_com_port(tn::kSetControl, s.control);
        auto answer = client[0]->wait_reply(tn::kSetControl, 5, from);
        ASSERT_TRUE(answer);
        // The reply repeats the control value as the confirmation.
        EXPECT_EQ(*answer, Bytes{s.control});
        EXPECT_TRUE(client[1]->wait_modem_state(kLines, s.b_sees, 5))
            << "after control " << int(s.control) << " b sees " << int(*client[1]->modem_state());
        // End a's own lines come from b, which did not change.
        EXPECT_EQ(*client[0]->modem_state() & kLines, kLines);
    }
    // A change carries its delta bits.
    auto last = client[1]->modem_state();
    // The last step turned DTR on, so DSR and DCD both rose at b. Either delta bit is enough here.
    EXPECT_TRUE(*last & (tn::kModemstateDeltaDsr | tn::kModemstateDeltaDcd));
    // A query reports what was set.
    size_t from = client[0]->notices.size();
    // A query is answered with the code of the current state, here DTR on as the last step left
    // it, and not with the query code.
    client[0]->send_com_port(tn::kSetControl, tn::kControlDtrQuery);
    auto answer = client[0]->wait_reply(tn::kSetControl, 5, from);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Bytes{tn::kControlDtrOn});
    // The far end leaving takes its lines with it.
    client[0]->close();
    EXPECT_TRUE(client[1]->wait_modem_state(kLines, 0, 5));
}

// A client may take the server's DO COM-PORT as the answer to a WILL it never sent; its first
// COM-PORT request is then what shows that it speaks the option.
TEST_F(Cable, AClientThatNeverSaysWillStillGetsTheModemState) {
    start({}, false);
    TelnetTestClient other;
    ASSERT_TRUE(other.connect(cable.port(1)));
    TelnetTestClient quiet;
    // Leaves the server's negotiation unanswered, so the cable cannot learn from a WILL that this
    // client speaks the option.
    quiet.answer_negotiations = false;
    ASSERT_TRUE(quiet.connect(cable.port(0), false));
    quiet.pump_for(0.2);
    EXPECT_FALSE(quiet.modem_state()) << "no COM-PORT notices before the option is in use";
    // A rate of 0 only asks, so this request puts the option to use without changing a setting.
    quiet.send_com_port_u32(tn::kSetBaudrate, 0);
    ASSERT_TRUE(quiet.wait_reply(tn::kSetBaudrate, 5));
    EXPECT_TRUE(quiet.wait_modem_state(kLines, kLines, 5));
}

TEST_F(Cable, ModemStateMaskFiltersNotices) {
    start({});
    // Only DCD may be reported from here on. The reply shows that the mask is in force before the
    // state is examined.
    client[1]->send_com_port(tn::kSetModemstateMask, kDcd);
    ASSERT_TRUE(client[1]->wait_reply(tn::kSetModemstateMask, 5));
    // The mask 0xFF compares the whole byte, so CTS, DSR and their delta bits must be gone as
    // well, not merely ignored.
    ASSERT_TRUE(client[1]->wait_modem_state(0xFF, kDcd, 5)) << "the state is sent again, masked";
    size_t before = client[1]->notices.size();
    client[0]->send_com_port(tn::kSetControl, tn::kControlRtsOff);  // CTS only: masked out
    // Once a has its reply the cable has handled the change, so the 0.2 s that follow are time in
    // which an unmasked notice would have reached b.
    ASSERT_TRUE(client[0]->wait_reply(tn::kSetControl, 5));
    client[1]->pump_for(0.2);
    EXPECT_EQ(client[1]->notices.size(), before);
    client[0]->send_com_port(tn::kSetControl, tn::kControlDtrOff);
    // DTR off lowers DCD, which the mask lets through. The whole byte is 0 because DSR and the
    // delta bits stay filtered out.
    EXPECT_TRUE(client[1]->wait_modem_state(0xFF, 0, 5));
}

TEST_F(Cable, PurgeDiscardsWhatIsStillOnItsWay) {
    // The stall holds a's data inside the cable until b has purged it.
    start({"--stall", "a:0+0.6"});
    client[0]->send_data(text("lost"));
    // Time for the data to get into the cable, where the stall keeps it until 0.6 s. The purge
    // must come after that and before the stall ends.
    client[0]->pump_for(0.1);
    // The receive side of b is the direction from a to b, which is where "lost" is waiting.
    client[1]->send_com_port(tn::kPurgeData, tn::kPurgeReceive);
    auto answer = client[1]->wait_reply(tn::kPurgeData, 5);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Bytes{tn::kPurgeReceive});
    // Outlasts the rest of the stall, so that "lost" would have come out by now had it survived.
    // Only then is "kept" sent.
    client[1]->pump_for(0.7);
    client[0]->send_data(text("kept"));
    ASSERT_TRUE(client[1]->wait_data(4, 5));
    client[1]->pump_for(0.1);
    EXPECT_EQ(client[1]->data, text("kept"));
}

// One fault setup and its outcome. Byte positions in args count from 1, while the offsets in
// linestates count the bytes received before the notice. A parity error on "a:4" is therefore
// expected at offset 3. The letter in args names the sending end and must agree with sender, where
// 0 is a and 1 is b.
struct ByteFaultCase {
    const char* name;
    std::vector<std::string> args;
    int sender;
    Bytes expected;  // what the other end receives of counting(8)
    std::vector<std::pair<size_t, uint8_t>> linestates;
};

// Inherits from Cable for the process and its clients, and from the parameter interface for the
// case. Each case runs against a cable process of its own.
class ByteFaults : public Cable, public ::testing::WithParamInterface<ByteFaultCase> {};

TEST_P(ByteFaults, ChangeWhatArrives) {
    const ByteFaultCase& c = GetParam();
    start(c.args);
    int receiver = 1 - c.sender;
    client[receiver]->send_com_port(tn::kSetLinestateMask, 0xFF);
    ASSERT_TRUE(client[receiver]->wait_reply(tn::kSetLinestateMask, 5));
    // The unfaulted direction must stay intact.
    client[receiver]->send_data(counting(8));
    client[c.sender]->send_data(counting(8));
    // The number awaited is that of the expected bytes, which is below 8 when the case drops some.
    ASSERT_TRUE(client[receiver]->wait_data(c.expected.size(), 5));
    ASSERT_TRUE(client[c.sender]->wait_data(8, 5));
    client[receiver]->pump_for(0.1);
    EXPECT_EQ(client[receiver]->data, c.expected);
    EXPECT_EQ(client[c.sender]->data, counting(8));
    EXPECT_EQ(linestates(receiver), c.linestates);
    EXPECT_TRUE(linestates(c.sender).empty());
}

// Positions count the bytes as sent, dropped ones included. In faults_combined the sender sends 0
// to 7: byte 1 (value 0) is dropped, byte 3 (value 2) gets both errors, and byte 6 (value 5)
// becomes 9. That leaves 1 2 3 4 9 6 7. Only the value 1 arrives before the marked byte, so the
// notice is at offset 1, with both errors merged in it. In drop_range, "a:2+3" removes three bytes
// from the second on, the values 1, 2 and 3.
INSTANTIATE_TEST_SUITE_P(
    Faults, ByteFaults,
    ::testing::Values(
        ByteFaultCase{
            "corrupt_to_value", {"--corrupt", "a:3=0x41"}, 0, {0, 1, 0x41, 3, 4, 5, 6, 7}, {}},
        ByteFaultCase{"corrupt_flips_low_bit", {"--corrupt=b:1"}, 1, {1, 1, 2, 3, 4, 5, 6, 7}, {}},
        ByteFaultCase{
            "corrupt_to_iac", {"--corrupt", "a:8=255"}, 0, {0, 1, 2, 3, 4, 5, 6, 0xFF}, {}},
        ByteFaultCase{"drop_range", {"--drop", "a:2+3"}, 0, {0, 4, 5, 6, 7}, {}},
        ByteFaultCase{"drop_one", {"--drop", "b:8"}, 1, {0, 1, 2, 3, 4, 5, 6}, {}},
        ByteFaultCase{
            "parity_error", {"--parity-error", "a:4"}, 0, counting(8), {{3, tn::kLinestateParity}}},
        ByteFaultCase{"framing_error_first_byte",
                      {"--framing-error", "b:1"},
                      1,
                      counting(8),
                      {{0, tn::kLinestateFraming}}},
        ByteFaultCase{"faults_combined",
                      {"--drop", "a:1", "--parity-error", "a:3", "--framing-error", "a:3",
                       "--corrupt", "a:6=9"},
                      0,
                      {1, 2, 3, 4, 9, 6, 7},
                      {{1, tn::kLinestateParity | tn::kLinestateFraming}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Cable, CarrierDropsAfterTheNthReceivedByte) {
    start({"--drop-carrier", "b@rx:5"});
    client[0]->send_data(counting(10));
    // All ten bytes are expected: losing the carrier does not stop the data.
    ASSERT_TRUE(client[1]->wait_data(10, 5));
    ASSERT_TRUE(client[1]->wait_modem_state(kDcd, 0, 5));
    size_t at = 0;
    // Finds the first notice without DCD and takes its place in the data stream. If there is none,
    // at stays 0 and the check for 5 fails.
    for (const auto& n : client[1]->notices) {
        if (n.command == tn::kNotifyModemstate + tn::kServerReply && !n.value.empty() &&
            !(n.value[0] & kDcd)) {
            at = n.data_offset;
            break;
        }
    }
    EXPECT_EQ(at, 5u) << "DCD must fall between byte 5 and byte 6";
    EXPECT_EQ(*client[1]->modem_state() & (kCts | kDsr), kCts | kDsr) << "only DCD falls";
    EXPECT_EQ(*client[0]->modem_state() & kLines, kLines) << "a keeps its carrier";
}

TEST_F(Cable, CarrierDropsAfterTheNthSentByte) {
    start({"--drop-carrier", "a@byte:3"});
    client[0]->send_data(counting(2));
    ASSERT_TRUE(client[1]->wait_data(2, 5));
    // Two bytes are one short of the limit. The pause gives a carrier drop that came too soon time
    // to be seen.
    client[0]->pump_for(0.2);
    EXPECT_EQ(*client[0]->modem_state() & kDcd, kDcd) << "too early";
    client[0]->send_data(counting(1));
    EXPECT_TRUE(client[0]->wait_modem_state(kDcd, 0, 5));
}

TEST_F(Cable, TimedFaultsStartAndEndOnTime) {
    start({"--drop-carrier", "a@time:0.4", "--hold-cts", "b:0.2+0.4"});
    double cts_low = 0, cts_back = 0, dcd_low = 0;
    // Takes the time of the newest notice right after the wait, so it is the notice that fulfilled
    // the condition that gets timed.
    auto when = [&](int e, uint8_t mask, uint8_t want, double& at) {
        EXPECT_TRUE(client[e]->wait_modem_state(mask, want, 5));
        at = client[e]->notices.back().at;
    };
    // Each client is read on its own thread, so that every notice is timed as it comes.
    std::thread end_a([&] { when(0, kDcd, 0, dcd_low); });
    when(1, kCts, 0, cts_low);
    when(1, kCts, kCts, cts_back);
    // dcd_low is written by the other thread, so it may be read only after the join. Until then
    // each thread uses its own client and its own result.
    end_a.join();
    // Times are from the link coming up, which is just before the clients' first notices.
    EXPECT_NEAR(cts_low, 0.2, 0.1);
    EXPECT_NEAR(cts_back - cts_low, 0.4, 0.1);
    EXPECT_NEAR(dcd_low, 0.4, 0.1);
    EXPECT_EQ(*client[1]->modem_state() & kDcd, kDcd) << "b keeps its carrier";
}

TEST_F(Cable, StallHoldsDataWithoutLosingIt) {
    start({"--stall", "a:0+0.5"});
    client[0]->send_data(text("held"));
    client[1]->send_data(text("free"));
    ASSERT_TRUE(client[0]->wait_data(4, 5)) << "the other direction is not stalled";
    // The stall ends at 0.5 s. The limits of 0.4 here and 0.45 below leave some slack, as a
    // client's clock starts at its connect and not with the link.
    EXPECT_LT(client[0]->seconds_since_connect(), 0.4);
    ASSERT_TRUE(client[1]->wait_data(4, 5));
    EXPECT_GT(client[1]->seconds_since_connect(), 0.45);
    EXPECT_EQ(client[1]->data, text("held"));
}

// A short pacing check of the character format: 8E2 is 12 bits a character.
TEST_F(Cable, PacingCountsStartParityAndStopBits) {
    // One start bit, 8 data bits, one parity bit and two stop bits make 12. 400 characters are
    // 4800 bits, which take 0.5 s at 9600 bit/s. At 10 bits a character it would be 0.417 s,
    // outside the tolerance.
    start({"--rate", "9600", "--format", "E82"});
    auto begin = std::chrono::steady_clock::now();
    client[0]->send_data(Bytes(400, 0x55));
    ASSERT_TRUE(client[1]->wait_data(400, 5));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_NEAR(took, 400 * 12 / 9600.0, 0.05);
}

TEST_F(Cable, UnpacedRelaysFarFasterThanTheRate) {
    start({"--unpaced", "--rate", "9600"});
    Bytes block = counting(1 << 22);
    auto begin = std::chrono::steady_clock::now();
    // Sends from a second thread while this one reads. A block of 4 MiB can fill the buffers on
    // the way, and a send that blocks for lack of a reader would never end on a single thread.
    std::thread writer([&] { client[0]->send_data(block); });
    bool all = client[1]->wait_data(block.size(), 20);
    // The join comes before any ASSERT, which could leave the function: destroying a thread that
    // is still joinable ends the whole test program.
    writer.join();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_TRUE(all);
    EXPECT_EQ(client[1]->data, block);
    EXPECT_LT(took, 5.0) << "4 MiB at 9600 bit/s paced would take over an hour";
    std::printf("unpaced: %.1f MB/s\n", block.size() / took / 1e6);
}

TEST_F(Cable, DataSentWhileTheFarEndIsAbsentIsLost) {
    start({}, false);
    client[0] = std::make_unique<TelnetTestClient>();
    ASSERT_TRUE(client[0]->connect(cable.port(0)));
    ASSERT_TRUE(client[0]->wait_modem_state(kLines, kLines, 5)) << "nobody at b: a powered port";
    client[0]->send_data(text("lost"));
    // Lets the cable take in and discard the data while nobody is at b. If it were still unread
    // when b connects, it might be delivered.
    client[0]->pump_for(0.2);
    client[1] = std::make_unique<TelnetTestClient>();
    ASSERT_TRUE(client[1]->connect(cable.port(1)));
    // b's first notice comes once the session has begun.
    ASSERT_TRUE(client[1]->wait_modem_state(kLines, kLines, 5));
    client[0]->send_data(text("kept"));
    ASSERT_TRUE(client[1]->wait_data(4, 5));
    client[1]->pump_for(0.1);
    EXPECT_EQ(client[1]->data, text("kept"));
}

// A session lasts while both of its programs are there. One leaving is a lost carrier for the
// other, which keeps it (even if someone new comes to the vacated end) until it leaves too.
TEST_F(Cable, AClientLeavingMidSessionLeavesTheFarEndDarkUntilItLeavesToo) {
    start({});
    client[0]->close();
    ASSERT_TRUE(client[1]->wait_modem_state(kLines, 0, 5)) << "a's lines go with it";
    // Takes the place of the client that left, but does not join the session that b is still in.
    TelnetTestClient newcomer;
    ASSERT_TRUE(newcomer.connect(cable.port(0)));
    ASSERT_TRUE(newcomer.wait_modem_state(kLines, 0, 5)) << "served, but on a dead line";
    newcomer.send_data(text("lost"));
    client[1]->send_data(text("lost too"));
    // Both ends get time to receive, so that the empty data checked below means nothing crossed in
    // either direction.
    newcomer.pump_for(0.3);
    client[1]->pump_for(0.3);
    EXPECT_TRUE(client[1]->data.empty());
    EXPECT_TRUE(newcomer.data.empty());
    EXPECT_EQ(*client[1]->modem_state() & kLines, 0) << "b still sees no carrier";
    // b leaves: that session is over, and the newcomer now faces an idle powered port.
    client[1]->close();
    // The lines coming back show that the old session is over. Only then does a new client take
    // end b, and with it a new session begins.
    ASSERT_TRUE(newcomer.wait_modem_state(kLines, kLines, 5));
    TelnetTestClient next_b;
    ASSERT_TRUE(next_b.connect(cable.port(1)));
    ASSERT_TRUE(next_b.wait_modem_state(kLines, kLines, 5));
    newcomer.send_data(text("2nd"));
    ASSERT_TRUE(next_b.wait_data(3, 5));
    next_b.pump_for(0.1);
    EXPECT_EQ(next_b.data, text("2nd"));
}

TEST_F(Cable, ListensOnTheGivenPort) {
    // Find a port that is free now.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    uint16_t port = ntohs(addr.sin_port);
    close(probe);
    start({"--b", "rfc2217:" + std::to_string(port)});
    EXPECT_EQ(cable.name(1), "rfc2217://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(cable.port(1), port);
}

// The receiver reads nothing for a while: the cable fills up, holds the sender back, and must
// pick up again by itself once the receiver reads.
TEST_F(Cable, ASlowReceiverHoldsTheSenderBackWithoutLosingData) {
    // Runs once unpaced and once paced. The format option in the second round only spells out a
    // setting and leaves pacing on.
    for (const char* mode : {"--unpaced", "--format=N81"}) {
        SCOPED_TRACE(mode);
        // Every round needs a process with other arguments, so the fixture's own cable and clients
        // stay unused.
        NullModemProcess local;
        std::string error;
        ASSERT_TRUE(local.start({mode, "--rate", "4000000", "--timeout", "60"}, error)) << error;
        TelnetTestClient a, b;
        ASSERT_TRUE(a.connect(local.port(0)));
        ASSERT_TRUE(b.connect(local.port(1)));
        ASSERT_TRUE(a.wait_modem_state(kDcd, kDcd, 5));
        ASSERT_TRUE(b.wait_modem_state(kDcd, kDcd, 5));
        // Unpaced, 8 MiB are sent, far more than the other round. Paced, 200000 bytes of 10 bits
        // take 0.5 s at 4000000 bit/s, which keeps the round short.
        Bytes block = counting(std::string(mode) == "--unpaced" ? 8 << 20 : 200000);
        std::thread writer([&] { a.send_data(block); });
        // This is the time in which nobody reads at b while the writer goes on sending.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        bool all = b.wait_data(block.size(), 20);
        writer.join();
        ASSERT_TRUE(all) << b.data.size() << " of " << block.size();
        EXPECT_EQ(b.data, block);
    }
}

TEST_F(Cable, EndsOnceBothEndsHaveComeAndGone) {
    start({"--once"});
    client[0]->close();
    EXPECT_FALSE(cable.wait_exit(0.3)) << "b is still there";
    client[1]->close();
    EXPECT_EQ(cable.wait_exit(5), 0);
}

TEST_F(Cable, TimeoutEndsItWhenNobodyComes) {
    std::string error;
    // Calls the process directly, since the fixture's start() would add its own timeout of 60
    // seconds.
    ASSERT_TRUE(cable.start({"--timeout", "0.5"}, error)) << error;
    auto begin = std::chrono::steady_clock::now();
    // Status 3 stands for the timeout, as distinct from 0 for a normal end and 2 for a bad command
    // line.
    EXPECT_EQ(cable.wait_exit(5), 3);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_NEAR(took, 0.5, 0.3);
}

TEST_F(Cable, PtyEndCarriesDataAndBreakAsNul) {
    start({"--b", "pty", "--once"}, false);
    ASSERT_EQ(cable.name(1).rfind("/dev/", 0), 0u) << cable.name(1);
    client[0] = std::make_unique<TelnetTestClient>();
    ASSERT_TRUE(client[0]->connect(cable.port(0)));
    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test program.
    int pty = open(cable.name(1).c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(pty, 0);
    // The program on the pty holds it open: a sees its RTS and DTR on.
    EXPECT_TRUE(client[0]->wait_modem_state(kLines, kLines, 5));
    // The loops below poll with read, which must return at once when there is nothing to read, or
    // their deadlines would never be checked.
    fcntl(pty, F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(probe_until_the_session_begins([&] { client[0]->send_data({'s'}); },
                                               [&] {
                                                   uint8_t buf[16];
                                                   return read(pty, buf, sizeof buf) > 0;
                                               }));
    // Probes sent before the first one came through may still be on their way. After a short wait
    // they are all read and thrown away, so that got below starts with the test's own data.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (uint8_t buf[64]; read(pty, buf, sizeof buf) > 0;) {
    }
    // The 0xFF is escaped on the telnet side and must reach the pty as one plain byte.
    client[0]->send_data({'p', 0xFF});
    // Break on alone is enough to produce the NUL, so no break off is sent.
    client[0]->send_com_port(tn::kSetControl, tn::kControlBreakOn);
    Bytes got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        uint8_t buf[16];
        ssize_t n = read(pty, buf, sizeof buf);
        if (n > 0) got.insert(got.end(), buf, buf + n);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(got, (Bytes{'p', 0xFF, 0}));
    // Three bytes: the second escape ends before q, which is no hex digit. Toward the client the
    // 0xFF must be escaped again, and the client must see it once.
    ASSERT_EQ(write(pty, "\xff\x01q", 3), 3);
    ASSERT_TRUE(client[0]->wait_data(3, 5));
    EXPECT_EQ(client[0]->data, (Bytes{0xFF, 0x01, 'q'}));
    close(pty);
    EXPECT_TRUE(client[0]->wait_modem_state(kLines, 0, 5)) << "closing the pty drops its lines";
    client[0]->close();
    EXPECT_EQ(cable.wait_exit(5), 0);
}

TEST_F(Cable, TwoPtyEndsMakeALinkedPair) {
    start({"--a", "pty", "--b", "pty", "--once"}, false);
    int pty[2];
    for (int e = 0; e < 2; ++e) {
        pty[e] = open(cable.name(e).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(pty[e], 0) << cable.name(e);
    }
    // Probes go from a to b; the counting data that follows starts at 0, so they are the 's'
    // bytes ahead of it.
    Bytes got[2];
    // Adds whatever is there to got[e]. With nothing to read, the non-blocking read returns -1 and
    // got[e] stays as it is.
    auto read_into = [&](int e) {
        uint8_t buf[512];
        ssize_t n = read(pty[e], buf, sizeof buf);
        if (n > 0) got[e].insert(got[e].end(), buf, buf + n);
    };
    ASSERT_TRUE(probe_until_the_session_begins([&] { ASSERT_EQ(write(pty[0], "s", 1), 1); },
                                               [&] {
                                                   read_into(1);
                                                   return !got[1].empty();
                                               }));
    // Different lengths and contents in the two directions, so that mixed-up or echoed data would
    // be noticed.
    const Bytes sent[2] = {counting(300), Bytes(200, 0xFF)};
    for (int e = 0; e < 2; ++e)
        ASSERT_EQ(write(pty[e], sent[e].data(), sent[e].size()),
                  static_cast<ssize_t>(sent[e].size()));
    // Skips only the leading 's' bytes. The counting data holds that value too, at position 115,
    // but it begins with 0, where the skipping stops.
    auto after_probes = [&] {
        return Bytes(std::find_if(got[1].begin(), got[1].end(), [](uint8_t b) { return b != 's'; }),
                     got[1].end());
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits for 200 bytes at a and 300 at b without the probes. Probes go only from a to b, so
    // got[0] needs no stripping.
    while ((got[0].size() < 200 || after_probes().size() < 300) &&
           std::chrono::steady_clock::now() < deadline) {
        for (int e = 0; e < 2; ++e) read_into(e);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(after_probes(), sent[0]);
    EXPECT_EQ(got[0], sent[1]);
    close(pty[0]);
    close(pty[1]);
    EXPECT_EQ(cable.wait_exit(5), 0) << "both ptys were opened and closed";
}

TEST_F(Cable, CarrierDropOnAPtyEndHangsItUp) {
    start({"--a", "pty", "--drop-carrier", "a@rx:2"}, false);
    client[1] = std::make_unique<TelnetTestClient>();
    ASSERT_TRUE(client[1]->connect(cable.port(1)));
    int pty = open(cable.name(0).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(pty, 0);
    ASSERT_TRUE(client[1]->wait_modem_state(kLines, kLines, 5));
    // Probes go from the pty, so that none counts among the bytes it receives.
    ASSERT_TRUE(probe_until_the_session_begins([&] { ASSERT_EQ(write(pty, "s", 1), 1); },
                                               [&] { return client[1]->wait_data(1, 0.01); }));
    // One byte more than the limit of two that a may receive, so that the third has to be held
    // back by the hang-up.
    client[1]->send_data(text("abc"));
    // After two bytes the pty is hung up: reads end with EOF or EIO. The hang-up also discards
    // what the program had not read, so of "ab" only a part may be seen; "c" never.
    Bytes got;
    bool hung_up = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!hung_up && std::chrono::steady_clock::now() < deadline) {
        uint8_t buf[16];
        ssize_t n = read(pty, buf, sizeof buf);
        if (n > 0) got.insert(got.end(), buf, buf + n);
        // An error other than EIO, such as EAGAIN when nothing has come yet, does not count as a
        // hang-up and the loop goes on.
        if (n == 0 || (n < 0 && errno == EIO)) hung_up = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(pty);
    EXPECT_TRUE(hung_up);
    EXPECT_LE(got.size(), 2u);
    const Bytes ab = text("ab");
    // Compares with as much of "ab" as was read: nothing, "a" and "ab" all pass, anything else
    // fails.
    EXPECT_EQ(got, Bytes(ab.begin(), ab.begin() + static_cast<ptrdiff_t>(got.size())));
    EXPECT_TRUE(client[1]->wait_modem_state(kLines, 0, 5));
}

TEST(NullModemCommandLine, RejectsBadValuesWithStatus2) {
    // Each case breaks one rule: a port above 65535, an end other than a or b, byte position 0
    // where counting starts at 1, the value 256 that fits no byte, a range of length 0, a CTS hold
    // without a duration, an option without its value, or a value for a switch that takes none.
    const std::vector<std::vector<std::string>> cases = {
        {"--rate", "0"},          {"--rate", "fast"},   {"--format", "N91"},
        {"--format", "X81"},      {"--a", "serial"},    {"--b", "rfc2217:70000"},
        {"--timeout", "-1"},      {"--corrupt", "c:1"}, {"--corrupt", "a:0"},
        {"--corrupt", "a:1=256"}, {"--drop", "a:1+0"},  {"--drop-carrier", "a@bytes:3"},
        {"--hold-cts", "a:1"},    {"--stall", "b:x+1"}, {"--parity-error"},
        {"--frobnicate"},         {"--unpaced=yes"},    {"--once=1"},
    };
    for (const auto& args : cases) {
        NullModemProcess cable;
        std::string error;
        EXPECT_FALSE(cable.start(args, error)) << args[0];
        // Some cases consist of the option alone, so the second argument is printed only if there
        // is one.
        EXPECT_EQ(cable.wait_exit(5), 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }
}

TEST(NullModemCommandLine, HelpDocumentsEveryOption) {
    std::string command = std::string(kNullModemBinary) + " --help";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string help;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) help.append(buf, n);
    // pclose gives the wait status of the command, which is 0 only if it exited normally with
    // status 0.
    EXPECT_EQ(pclose(p), 0);
    // Besides the options, the help must name the signal, the protocol terms, the trigger forms of
    // the carrier drop and the READY word. "--drop " has a trailing space so that "--drop-carrier"
    // cannot satisfy it.
    for (const char* option : {"--a",
                               "--b",
                               "--rate",
                               "--format",
                               "--unpaced",
                               "--once",
                               "--timeout",
                               "--verbose",
                               "--help",
                               "SIGTERM",
                               "SET-BAUDRATE",
                               "termios",
                               "--corrupt",
                               "--parity-error",
                               "--framing-error",
                               "--drop ",
                               "--drop-carrier",
                               "@byte:",
                               "@rx:",
                               "@time:",
                               "--hold-cts",
                               "--stall",
                               "READY"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace orva::test
