// What the receiver leaves on disk, between two real orva processes over a real orva-nullmodem:
// a file whose every byte arrived is kept and logged whatever follows it on the line, and the
// final name never holds a partial file.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"
#include "support/transfer_link.h"

namespace orva {
namespace {

namespace fs = std::filesystem;
using test::log_lines;
using test::read_whole_file;
using test::TransferLink;

constexpr double kRunLimit = 120;

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
    return bytes;
}

std::vector<std::string> files_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class ReceivedFiles : public ::testing::Test {
  protected:
    void start(std::vector<std::string> cable_args) {
        link = std::make_unique<TransferLink>();
        in = link->dir.make_dir("in");
        out = link->dir.make_dir("out");
        cable_args.insert(cable_args.end(), {"--timeout", "240"});
        std::string error;
        ASSERT_TRUE(link->start_cable(cable_args, error)) << error;
    }
    void finish() { ASSERT_TRUE(link->wait_both(kRunLimit)) << both(); }
    std::string both() {
        return "\n--- receiver:\n" + link->receiver.output() + link->receiver.errors() +
               "\n--- sender:\n" + link->sender.output() + link->sender.errors() +
               "\n--- receiver's log:\n" + link->receiver_log() + "\n--- sender's log:\n" +
               link->sender_log();
    }

    std::unique_ptr<TransferLink> link;
    std::string in;
    std::string out;
};

struct Cable {
    const char* what;
    std::vector<std::string> args;
    friend void PrintTo(const Cable& p, std::ostream* os) { *os << p.what; }
};

class BreakAfterAWholeFile : public ReceivedFiles, public ::testing::WithParamInterface<Cable> {};

// The sender hands the whole first file over, then finds its second name missing and breaks the
// line: the break is behind every byte of the first file, so the receiver keeps and logs it,
// and both sides end with the sender's reason.
TEST_P(BreakAfterAWholeFile, TheFileIsKeptAndBothLogsRecordIt) {
    start(GetParam().args);
    const std::string content = random_bytes(10000, 11);
    const std::string sent = link->dir.write("out/a.dat", content);
    std::string error;
    ASSERT_TRUE(link->start_receiver("", {in + "/"}, error)) << error;
    ASSERT_TRUE(link->start_sender("", {sent, out + "/nosuch.dat"}, error)) << error;
    finish();

    EXPECT_EQ(link->sender_status, 1) << both();
    EXPECT_EQ(link->receiver_status, 1) << both();
    EXPECT_TRUE(contains(link->sender.output(), "Completed bytes sent 10000")) << both();
    EXPECT_TRUE(contains(link->receiver.output(), "Completed bytes read 10000")) << both();
    EXPECT_TRUE(contains(link->sender.output(), "File not found")) << both();
    EXPECT_TRUE(contains(link->receiver.output(), "File not found")) << both();
    EXPECT_EQ(files_in(in), std::vector<std::string>{"A.DAT"}) << both();
    EXPECT_TRUE(read_whole_file(in + "/A.DAT") == content) << "A.DAT differs from what was sent";

    // One record for A.DAT on each side, and the failure's line after it.
    const std::vector<std::string> received = log_lines(link->receiver_log());
    const std::vector<std::string> sent_log = log_lines(link->sender_log());
    ASSERT_GE(received.size(), 1u) << both();
    ASSERT_GE(sent_log.size(), 1u) << both();
    EXPECT_TRUE(contains(received[0], "A.DAT 00001 com2")) << both();
    EXPECT_TRUE(contains(sent_log[0], "A.DAT 000002 com1")) << both();
    EXPECT_FALSE(contains(link->receiver_log(), "File not found A.DAT")) << both();
}

INSTANTIATE_TEST_SUITE_P(Cables, BreakAfterAWholeFile,
                         ::testing::Values(Cable{"rfc2217_paced", {"--rate", "115200"}},
                                           Cable{"rfc2217_unpaced", {"--unpaced"}},
                                           Cable{"rfc2217_slow_line", {"--rate", "19200"}}),
                         [](const auto& info) { return std::string(info.param.what); });

// Pty ends carry no break, so the receiver does not learn why the sender stopped; but the file
// it reported sent is still whole on the far side: its tail was not thrown away in the pty.
TEST_F(ReceivedFiles, OnPtyEndsAFileReportedSentIsKeptWhenTheNextNameIsMissing) {
    start({"--rate", "115200", "--a", "pty", "--b", "pty"});
    const std::string content = random_bytes(10000, 14);
    const std::string sent = link->dir.write("out/a.dat", content);
    const std::vector<std::string> fast_ticks = {"ORVA_TICK_SCALE=20"};
    std::string error;
    ASSERT_TRUE(link->start_receiver("", {in + "/"}, error, "", fast_ticks)) << error;
    ASSERT_TRUE(link->start_sender("", {sent, out + "/nosuch.dat"}, error, fast_ticks)) << error;
    finish();
    EXPECT_EQ(link->sender_status, 1) << both();
    EXPECT_EQ(link->receiver_status, 1) << both();
    EXPECT_TRUE(contains(link->sender.output(), "File not found")) << both();
    EXPECT_TRUE(contains(link->receiver.output(), "Completed bytes read 10000")) << both();
    EXPECT_EQ(files_in(in), std::vector<std::string>{"A.DAT"}) << both();
    EXPECT_TRUE(read_whole_file(in + "/A.DAT") == content) << "A.DAT differs from what was sent";
    const std::vector<std::string> received = log_lines(link->receiver_log());
    ASSERT_GE(received.size(), 1u) << both();
    EXPECT_TRUE(contains(received[0], "A.DAT 00001 com2")) << both();
}

// --- The final name never holds a partial file.

bool is_temporary(const std::string& name) {
    return std::regex_match(name, std::regex(R"(^\.orva-[A-Za-z0-9]{6}\.part$)"));
}

// A receiver killed mid-file leaves its data under a temporary name only; the next run into
// that directory takes the same file under the same name, and the leftover goes.
TEST_F(ReceivedFiles, AReceiverKilledMidFileLeavesNothingUnderTheNameAndTheNextRunWorks) {
    start({"--rate", "115200"});
    const std::string content = random_bytes(200000, 12);
    const std::string sent = link->dir.write("out/big.bin", content);
    std::string error;
    ASSERT_TRUE(link->start_receiver("", {in + "/"}, error)) << error;
    ASSERT_TRUE(link->start_sender("", {sent}, error)) << error;
    ASSERT_TRUE(link->receiver.wait_for_output("blocks of", 30)) << both();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    link->receiver.send_signal(SIGKILL);
    finish();
    const std::vector<std::string> left = files_in(in);
    ASSERT_EQ(left.size(), 1u) << both();
    EXPECT_TRUE(is_temporary(left[0])) << left[0];
    EXPECT_GT(fs::file_size(in + "/" + left[0]), 0u);

    // A new cable and new sides, into the same directory.
    TransferLink again;
    ASSERT_TRUE(again.start_cable({"--rate", "921600", "--timeout", "240"}, error)) << error;
    ASSERT_TRUE(again.start_receiver("", {in + "/"}, error)) << error;
    ASSERT_TRUE(again.start_sender("", {sent}, error)) << error;
    ASSERT_TRUE(again.wait_both(kRunLimit));
    EXPECT_EQ(again.receiver_status, 0) << again.receiver.output() << again.sender.output();
    EXPECT_EQ(again.sender_status, 0) << again.receiver.output() << again.sender.output();
    EXPECT_EQ(files_in(in), std::vector<std::string>{"BIG.BIN"});
    EXPECT_TRUE(read_whole_file(in + "/BIG.BIN") == content) << "BIG.BIN differs";
}

// The receiving directory removed mid-file: the data can no longer get a name, so the run
// fails as a file error on both sides instead of reporting a file that is nowhere.
TEST_F(ReceivedFiles, TheDirectoryRemovedMidFileEndsBothSidesWithAFileError) {
    start({"--rate", "115200"});
    const std::string sent = link->dir.write("out/big.bin", random_bytes(100000, 13));
    const std::string gone = link->dir.make_dir("in/sub");
    std::string error;
    ASSERT_TRUE(link->start_receiver("", {gone + "/"}, error)) << error;
    ASSERT_TRUE(link->start_sender("", {sent}, error)) << error;
    ASSERT_TRUE(link->receiver.wait_for_output("blocks of", 30)) << both();
    fs::remove_all(gone);
    finish();
    EXPECT_EQ(link->receiver_status, 1) << both();
    EXPECT_EQ(link->sender_status, 1) << both();
    EXPECT_FALSE(contains(link->receiver.output(), "Completed")) << both();
    EXPECT_TRUE(contains(link->receiver.output(), "Error creating file")) << both();
    EXPECT_TRUE(contains(link->sender.output(), "Error creating file")) << both();
    EXPECT_TRUE(contains(link->receiver.output(), "No such file or directory")) << both();
    EXPECT_EQ(log_lines(link->receiver_log()).size(), 1u) << both();  // the failure's line only
    EXPECT_FALSE(contains(link->receiver_log(), " Read")) << both();
}

}  // namespace
}  // namespace orva
