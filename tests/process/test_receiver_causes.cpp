// What the receiving side says after a fixed text that alone would not tell why, between real
// programs over a real orva-nullmodem: the cause line on the console and the line in the log.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/telnet_codec.h"
#include "support/scratch_dir.h"
#include "support/telnet_test_client.h"
#include "support/transfer_link.h"

namespace orva {
namespace {

namespace tn = telnet;
using test::read_whole_file;
using test::ScratchDir;
using test::TelnetTestClient;
using test::TransferLink;

constexpr double kRunLimit = 60;

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string expand(std::string text, const std::string& from, const std::string& to) {
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    return text;
}

struct HeaderRefusal {
    const char* what;
    std::function<void(const ScratchDir&)> prepare;
    const char* target;   // the receiver's argument, under the scratch directory
    const char* console;  // the fixed text and the cause; <DIR> the directory in upper case
    const char* log;      // the receiver's whole log
    const char* told;     // what the sender shows as the receiver's reason
    friend void PrintTo(const HeaderRefusal& p, std::ostream* os) { *os << p.what; }
};

class ReceiverCause : public ::testing::TestWithParam<HeaderRefusal> {};

// The sender announces NOTES.TXT; the receiver cannot take it under its target.
TEST_P(ReceiverCause, TheFixedTextIsFollowedByThePathAndTheReason) {
    const HeaderRefusal& c = GetParam();
    TransferLink link;
    std::string error;
    ASSERT_TRUE(link.start_cable({"--rate", "115200", "--timeout", "120"}, error)) << error;
    c.prepare(link.dir);
    const std::string sent = link.dir.write("out/notes.txt", "some notes\n");
    const std::string dir = link.dir.path();
    const std::vector<std::string> fast = {"ORVA_TICK_SCALE=20"};
    ASSERT_TRUE(link.start_receiver("", {dir + "/" + c.target}, error, "", fast)) << error;
    ASSERT_TRUE(link.start_sender("", {sent}, error, fast)) << error;
    ASSERT_TRUE(link.wait_both(kRunLimit)) << link.receiver.output() << "\n---\n"
                                           << link.sender.output();
    const std::string both = "\n--- receiver:\n" + link.receiver.output() + "\n--- sender:\n" +
                             link.sender.output() + "\n--- receiver's log:\n" + link.receiver_log();
    EXPECT_EQ(link.receiver_status, 1) << both;
    EXPECT_EQ(link.sender_status, 1) << both;
    const std::string console = expand(c.console, "<DIR>", upper(dir));
    EXPECT_NE(link.receiver.output().find(console), std::string::npos) << console << both;
    EXPECT_EQ(link.receiver_log(), expand(c.log, "<DIR>", upper(dir))) << both;
    EXPECT_NE(link.sender.output().find(c.told), std::string::npos) << both;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ReceiverCause,
    ::testing::Values(
        HeaderRefusal{"missing_directory", [](const ScratchDir&) {}, "nowhere/",
                      "Error creating file       \n"
                      "<DIR>/NOWHERE/NOTES.TXT: No such file or directory\n",
                      "\nError creating file  <DIR>/NOWHERE/NOTES.TXT", "Error creating file"},
        HeaderRefusal{"a_file_in_the_directorys_place",
                      [](const ScratchDir& d) { d.write("plain", "a file"); }, "plain/",
                      "Error creating file       \n<DIR>/PLAIN/NOTES.TXT: Not a directory\n",
                      "\nError creating file  <DIR>/PLAIN/NOTES.TXT", "Error creating file"},
        HeaderRefusal{"the_file_exists",
                      [](const ScratchDir& d) { d.write("in/NOTES.TXT", "precious"); }, "in/",
                      "File already exist        \n<DIR>/IN/NOTES.TXT: File exists\n",
                      "\nFile already exist  <DIR>/IN/NOTES.TXT", "File already exist"}),
    [](const auto& info) { return std::string(info.param.what); });

// A peer that breaks the line and gives 0 as its reason: the fixed text of code 0 is shown, and
// the line after it says that the run did not end normally; the status is a failure's.
TEST(ReceiverCauseBreak, AReasonOfZeroIsSaidToComeFromThePeer) {
    TransferLink link;
    std::string error;
    ASSERT_TRUE(link.start_cable({"--rate", "115200", "--timeout", "60"}, error)) << error;
    ASSERT_TRUE(link.start_receiver("", {}, error)) << error;
    TelnetTestClient peer;
    ASSERT_TRUE(peer.connect(link.cable.port(0)));
    // The receiver's lines show that it is at the far end.
    constexpr uint8_t kLines = tn::kModemstateCts | tn::kModemstateDcd;
    ASSERT_TRUE(peer.wait_modem_state(kLines, kLines, 5)) << link.receiver.output();
    peer.send_com_port(tn::kSetControl, tn::kControlBreakOn);
    peer.send_com_port(tn::kSetControl, tn::kControlBreakOff);
    const bool asked = peer.pump_until(
        [&] {
            for (uint8_t b : peer.data)
                if (b == 0x52) return true;
            return false;
        },
        10);
    ASSERT_TRUE(asked) << link.receiver.output();
    peer.send_data({0x00});
    const auto status = link.receiver.wait_exit(20);
    ASSERT_TRUE(status.has_value()) << link.receiver.output();
    EXPECT_EQ(*status, 1) << link.receiver.output();
    EXPECT_TRUE(
        link.receiver.output().ends_with("\nBreak received from sender\nWaiting for reason\n"
                                         "N Normal End\nthe peer ended the run with reason 0\n"))
        << link.receiver.output();
    EXPECT_EQ(link.receiver_log(), "\nBreak received, reason 0");
}

}  // namespace
}  // namespace orva
