// The cable's sessions: two powered PCs that programs come to and leave, one session after
// another, until the cable is stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/telnet_codec.h"
#include "support/nullmodem_process.h"
#include "support/orva_process.h"
#include "support/telnet_test_client.h"

namespace orva::test {
namespace {

namespace tn = telnet;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kLines = tn::kModemstateCts | tn::kModemstateDsr | tn::kModemstateDcd;
constexpr uint8_t kDcd = tn::kModemstateDcd;

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

void started(NullModemProcess& cable, std::vector<std::string> args) {
    args.insert(args.end(), {"--timeout", "60"});
    std::string error;
    ASSERT_TRUE(cable.start(args, error)) << error;
}

// Whichever end a program comes to first, it finds the other as a powered idle port; the
// session then carries data both ways.
TEST(NullModemSession, EitherEndMayComeFirst) {
    for (int first : {0, 1}) {
        SCOPED_TRACE(first == 0 ? "a first" : "b first");
        NullModemProcess cable;
        started(cable, {});
        TelnetTestClient early, late;
        ASSERT_TRUE(early.connect(cable.port(first)));
        ASSERT_TRUE(early.wait_modem_state(kLines, kLines, 5));
        ASSERT_TRUE(late.connect(cable.port(1 - first)));
        ASSERT_TRUE(late.wait_modem_state(kLines, kLines, 5));
        early.send_data(text("ping"));
        ASSERT_TRUE(late.wait_data(4, 5));
        late.send_data(text("pong"));
        ASSERT_TRUE(early.wait_data(4, 5));
        EXPECT_EQ(late.data, text("ping"));
        EXPECT_EQ(early.data, text("pong"));
    }
}

// Session after session on one cable; the faults count from each session's start, so the
// same carrier drop comes again in the second one.
TEST(NullModemSession, ASecondSessionStartsAfreshAfterTheFirst) {
    NullModemProcess cable;
    started(cable, {"--drop-carrier", "b@rx:3"});
    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        TelnetTestClient a, b;
        ASSERT_TRUE(a.connect(cable.port(0)));
        ASSERT_TRUE(b.connect(cable.port(1)));
        ASSERT_TRUE(b.wait_modem_state(kLines, kLines, 5)) << "the carrier is back";
        a.send_data(text("abcd"));
        ASSERT_TRUE(b.wait_data(4, 5));
        ASSERT_TRUE(b.wait_modem_state(kDcd, 0, 5));
        EXPECT_EQ(b.data, text("abcd"));
        a.close();
        b.close();
    }
    EXPECT_FALSE(cable.wait_exit(0.2)) << "without --once it serves on";
}

// --once: the cable ends when its first session is over, and only then.
TEST(NullModemSession, OnceEndsAfterTheFirstSessionOnly) {
    NullModemProcess cable;
    started(cable, {"--once"});
    {
        TelnetTestClient alone;  // comes and goes with nobody at b: no session
        ASSERT_TRUE(alone.connect(cable.port(0)));
        ASSERT_TRUE(alone.wait_modem_state(kLines, kLines, 5));
    }
    EXPECT_FALSE(cable.wait_exit(0.3)) << "no session yet";
    TelnetTestClient a, b;
    ASSERT_TRUE(a.connect(cable.port(0)));
    ASSERT_TRUE(b.connect(cable.port(1)));
    ASSERT_TRUE(a.wait_modem_state(kLines, kLines, 5));
    b.close();
    EXPECT_FALSE(cable.wait_exit(0.3)) << "a is still in the session";
    a.close();
    EXPECT_EQ(cable.wait_exit(5), 0);
}

// A stop signal is the normal end: status 0, idle or in the middle of a session.
TEST(NullModemSession, SigtermAndSigintEndItCleanly) {
    struct Case {
        int signal;
        bool in_session;
    };
    for (const Case c : {Case{SIGTERM, false}, Case{SIGTERM, true}, Case{SIGINT, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.in_session ? " in session" : " idle"));
        NullModemProcess cable;
        std::string error;
        ASSERT_TRUE(cable.start({}, error)) << error;
        TelnetTestClient a, b;
        if (c.in_session) {
            ASSERT_TRUE(a.connect(cable.port(0)));
            ASSERT_TRUE(b.connect(cable.port(1)));
            ASSERT_TRUE(b.wait_modem_state(kLines, kLines, 5));
        }
        EXPECT_FALSE(cable.wait_exit(0.3)) << "no time limit by default";
        ASSERT_TRUE(cable.signal(c.signal));
        EXPECT_EQ(cable.wait_exit(5), 0);
    }
}

}  // namespace
}  // namespace orva::test

namespace orva::test {
namespace {

// One program per end, as on a real port: a second is turned away with a word, which the
// program shows as the reason it could not open the port, at once rather than after a wait.
TEST(NullModemSession, ASecondProgramAtABusyEndIsToldWhy) {
    NullModemProcess cable;
    started(cable, {});
    TelnetTestClient first;
    ASSERT_TRUE(first.connect(cable.port(0)));
    ASSERT_TRUE(first.wait_modem_state(kLines, kLines, 5));
    OrvaProcess orva;
    std::string error;
    ASSERT_TRUE(orva.start({"1", "R"}, {"ORVA_COM1=" + cable.name(0)}, error)) << error;
    orva.close_stdin();
    auto status = orva.wait_exit(10);
    ASSERT_TRUE(status.has_value()) << orva.output();
    EXPECT_EQ(*status, 3);
    EXPECT_NE(orva.output().find("Async Open Failed Error no 3"), std::string::npos)
        << orva.output();
    EXPECT_NE(orva.output().find("the server said: \"Port already in use\""), std::string::npos)
        << orva.output();
    EXPECT_EQ(orva.output().find("no answer to the Telnet negotiation"), std::string::npos)
        << orva.output();
}

}  // namespace
}  // namespace orva::test
