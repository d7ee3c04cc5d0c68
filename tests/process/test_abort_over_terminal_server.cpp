// An abort through a server that feeds its line at the line's rate and reads its socket only as
// fast as that (tests/support/line_rate_relay.h): whichever side presses ESC mid-file, both end
// with the same reason, and soon, because the break and the reason do not wait behind seconds
// of file data in the TCP buffers.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "support/line_rate_relay.h"
#include "support/orva_process.h"
#include "support/scratch_dir.h"

namespace orva {
namespace {

using test::ChangeDirectory;
using test::LineRateRelay;
using test::OrvaProcess;
using test::ScratchDir;
using Clock = std::chrono::steady_clock;

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
    return bytes;
}

struct AbortCase {
    const char* what;
    bool sender_presses_esc;
    friend void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.what; }
};

class AbortOverTerminalServer : public ::testing::TestWithParam<AbortCase> {
  protected:
    std::string both() {
        return "\n--- receiver:\n" + receiver.output() + receiver.errors() + "\n--- sender:\n" +
               sender.output() + sender.errors();
    }

    ScratchDir dir;
    LineRateRelay relay;  // 115200 bit/s
    OrvaProcess receiver;
    OrvaProcess sender;
};

TEST_P(AbortOverTerminalServer, BothSidesEndPromptlyWithTheSameReason) {
    const std::string in = dir.make_dir("in");
    // 35 s of line time: the file is far from done when ESC comes.
    const std::string file = dir.write("out/big.bin", random_bytes(400000, 11));
    std::string error;
    {
        ChangeDirectory here(dir.path());
        ASSERT_TRUE(receiver.start(
            {"2", "R", in + "/"}, {"ORVA_COM2=" + relay.name(1), "OLOG=" + dir.at("r.log")}, error))
            << error;
        ASSERT_TRUE(receiver.wait_for_output("Waiting for header  ", 20)) << both();
        ASSERT_TRUE(sender.start({"1", "S", file},
                                 {"ORVA_COM1=" + relay.name(0), "OLOG=" + dir.at("s.log")}, error))
            << error;
    }
    ASSERT_TRUE(receiver.wait_for_output("blocks of", 30)) << both();
    // Long enough for everything the socket buffers take to have been handed over.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    const auto esc_at = Clock::now();
    (GetParam().sender_presses_esc ? sender : receiver).write_stdin("\x1b");
    std::optional<int> sender_status, receiver_status;
    const auto until = esc_at + std::chrono::seconds(60);
    while ((!sender_status || !receiver_status) && Clock::now() < until) {
        if (!sender_status) sender_status = sender.wait_exit(0.05);
        if (!receiver_status) receiver_status = receiver.wait_exit(0.05);
    }
    const double took = std::chrono::duration<double>(Clock::now() - esc_at).count();
    ASSERT_TRUE(sender_status && receiver_status) << both();

    EXPECT_EQ(*sender_status, 1) << both();
    EXPECT_EQ(*receiver_status, 1) << both();
    EXPECT_NE(sender.output().find("ESC key pressed Break sent"), std::string::npos) << both();
    EXPECT_NE(receiver.output().find("ESC key pressed Break sent"), std::string::npos) << both();
    // The aborting side pauses a second before its break, and the asking side waits at most
    // 4 s for the reason: anything near 10 s means the exchange waited behind the file.
    EXPECT_LT(took, 10.0) << both();
    std::printf("%s: both ended %.1f s after ESC\n", GetParam().what, took);
}

INSTANTIATE_TEST_SUITE_P(Sides, AbortOverTerminalServer,
                         ::testing::Values(AbortCase{"sender_presses_esc", true},
                                           AbortCase{"receiver_presses_esc", false}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace orva
