// Real orva runs, both checking their carrier, on one orva-nullmodem that serves session after
// session: either side may start first, and a side that dies leaves the other a lost carrier.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/nullmodem_process.h"
#include "support/orva_process.h"
#include "support/scratch_dir.h"

namespace orva::test {
namespace {

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
    return bytes;
}

class Sessions : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(cable.start({"--rate", "115200", "--timeout", "200"}, error)) << error;
    }
    // COM1 on end a sends, COM2 on end b receives into `into` (a directory ending in '/').
    void start_sender(OrvaProcess& p, const std::vector<std::string>& files) {
        std::vector<std::string> args = {"1", "S"};
        args.insert(args.end(), files.begin(), files.end());
        std::string error;
        ChangeDirectory here(dir.path());
        ASSERT_TRUE(p.start(args, {"ORVA_COM1=" + cable.name(0)}, error)) << error;
    }
    void start_receiver(OrvaProcess& p, const std::string& into) {
        std::string error;
        ChangeDirectory here(dir.path());
        ASSERT_TRUE(p.start({"2", "R", into}, {"ORVA_COM2=" + cable.name(1)}, error)) << error;
    }
    // Waits for both in turn, so that neither's output pipe fills meanwhile.
    static bool wait_both(OrvaProcess& x, std::optional<int>& xs, OrvaProcess& y,
                          std::optional<int>& ys, double seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while ((!xs || !ys) && std::chrono::steady_clock::now() < until) {
            if (!xs) xs = x.wait_exit(0.05);
            if (!ys) ys = y.wait_exit(0.05);
        }
        return xs && ys;
    }

    ScratchDir dir;
    NullModemProcess cable;
};

TEST_F(Sessions, OneCableServesTransfersWhicheverSideStartsFirst) {
    const std::string text = "a line of text\r\n";
    const std::string binary = random_bytes(40000, 11);
    const std::vector<std::string> files = {dir.write("out/NOTE.TXT", text),
                                            dir.write("out/DATA.BIN", binary)};
    for (bool sender_first : {true, false}) {
        SCOPED_TRACE(sender_first ? "sender first" : "receiver first");
        const std::string into = dir.make_dir(sender_first ? "in1" : "in2") + "/";
        OrvaProcess sender, receiver;
        if (sender_first) {
            start_sender(sender, files);
            // It finds a carrier (an idle powered port) and is already calling for a receiver.
            ASSERT_TRUE(sender.wait_for_output("NOTE.TXT 1 of 2", 20)) << sender.output();
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            start_receiver(receiver, into);
        } else {
            start_receiver(receiver, into);
            ASSERT_TRUE(receiver.wait_for_output("Waiting for header  ", 20)) << receiver.output();
            start_sender(sender, files);
        }
        std::optional<int> sent, received;
        ASSERT_TRUE(wait_both(sender, sent, receiver, received, 60));
        EXPECT_EQ(*sent, 0) << sender.output();
        EXPECT_EQ(*received, 0) << receiver.output();
        EXPECT_EQ(read_whole_file(into + "NOTE.TXT"), text);
        EXPECT_EQ(read_whole_file(into + "DATA.BIN"), binary);
    }
    ASSERT_TRUE(cable.signal(SIGTERM));
    EXPECT_EQ(cable.wait_exit(5), 0);
}

// A side killed mid-file drops its lines: the other sees its carrier go, and the cable is
// ready for the next pair once it has gone too.
TEST_F(Sessions, ASideThatDiesMidFileLeavesTheOtherWithoutCarrier) {
    const std::vector<std::string> big = {dir.write("out/BIG.BIN", random_bytes(200000, 12))};
    for (bool kill_sender : {true, false}) {
        SCOPED_TRACE(kill_sender ? "sender killed" : "receiver killed");
        const std::string into = dir.make_dir(kill_sender ? "in1" : "in2") + "/";
        OrvaProcess sender, receiver;
        start_receiver(receiver, into);
        ASSERT_TRUE(receiver.wait_for_output("Waiting for header  ", 20)) << receiver.output();
        start_sender(sender, big);
        // Both are in the data: the receiver's GO has reached the sender.
        ASSERT_TRUE(receiver.wait_for_output("blocks of", 30)) << receiver.output();
        ASSERT_TRUE(sender.wait_for_output("blocks of", 30)) << sender.output();
        (kill_sender ? sender : receiver).send_signal(SIGKILL);
        OrvaProcess& survivor = kill_sender ? receiver : sender;
        std::optional<int> status = survivor.wait_exit(20);
        ASSERT_TRUE(status) << survivor.output();
        EXPECT_EQ(*status, 1) << survivor.output();
        EXPECT_NE(survivor.output().find("No carrier found"), std::string::npos)
            << survivor.output();
    }
    // The next session on the same cable.
    const std::string into = dir.make_dir("in3") + "/";
    const std::string small = random_bytes(5000, 13);
    OrvaProcess sender, receiver;
    start_receiver(receiver, into);
    ASSERT_TRUE(receiver.wait_for_output("Waiting for header  ", 20)) << receiver.output();
    start_sender(sender, {dir.write("out/SMALL.BIN", small)});
    std::optional<int> sent, received;
    ASSERT_TRUE(wait_both(sender, sent, receiver, received, 60));
    EXPECT_EQ(*sent, 0) << sender.output();
    EXPECT_EQ(*received, 0) << receiver.output();
    EXPECT_EQ(read_whole_file(into + "SMALL.BIN"), small);
}

}  // namespace
}  // namespace orva::test
