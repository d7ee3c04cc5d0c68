// The whole run in this process, from the banner to the exit status, on the fakes: how a batch
// that comes to its end ends the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/wire.h"
#include "run/batch_driver.h"
#include "support/scratch_dir.h"
#include "support/scripted_receiver.h"
#include "support/scripted_sender.h"
#include "support/test_run.h"

namespace orva {
namespace {

using test::ChangeDirectory;
using test::pattern_bytes;
using test::read_whole_file;
using test::ScratchDir;
using test::ScriptedReceiver;
using test::ScriptedSender;
using test::TestRun;

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class WholeRun : public ::testing::Test {
  protected:
    WholeRun() {
        t.line.flow_controlled = true;
        t.ctx.environment = {"ORVA_DRIVE_L=" + dir.path(), "OLOG=L:\\RUN.LOG"};
    }
    int run(std::vector<std::string> args) {
        t.ctx.args = std::move(args);
        return run_orva(t.ctx);
    }
    std::string log() { return read_whole_file(dir.at("RUN.LOG")); }
    // A normal end, said once at the very end of the console; nothing left open or hooked, and
    // no error line in the log.
    void expect_normal_end() {
        const std::string console = t.console();
        EXPECT_TRUE(console.ends_with("N Normal End\n")) << console;
        EXPECT_EQ(occurrences(console, "N Normal End"), 1u) << console;
        EXPECT_FALSE(t.line.is_open);
        EXPECT_FALSE(t.clock.hooked);
        EXPECT_FALSE(t.ctx.port_setup.port_is_open);
        EXPECT_FALSE(t.ctx.batch.file.is_open());
        EXPECT_FALSE(t.ctx.settings.log.is_open());
        EXPECT_EQ(log().find("\nError"), std::string::npos) << log();
        EXPECT_EQ(log().find("Break"), std::string::npos) << log();
    }

    ScratchDir dir;
    ChangeDirectory here{dir.path()};
    TestRun t;
};

TEST_F(WholeRun, ASentBatchEndsNormallyOnceTheReceiverEchoesBatchEnd) {
    ScriptedReceiver receiver(t.line);
    const std::vector<uint8_t> data = pattern_bytes(4000);
    const std::string file = dir.write("one.bin", std::string(data.begin(), data.end()));
    EXPECT_EQ(run({"1", "S", file}), 0) << t.console();
    ASSERT_EQ(receiver.files.size(), 1u);
    EXPECT_EQ(receiver.files[0], data);
    EXPECT_EQ(receiver.batch_ends, 1);
    EXPECT_EQ(t.line.sent.back(), BATCH_END);
    EXPECT_NE(t.console().find("\nSending end     N Normal End\n"), std::string::npos)
        << t.console();
    EXPECT_EQ(occurrences(log(), "\nO"), 1u) << log();  // the file's record
    expect_normal_end();
}

TEST_F(WholeRun, AReceivedBatchEndsNormallyOnceTheSenderEndsIt) {
    ScriptedSender sender(t.line);
    const std::vector<uint8_t> data = pattern_bytes(4000, 3);
    sender.add_file("DATA", ".BIN", data, 1);
    sender.start();
    EXPECT_EQ(run({"1", "R"}), 0) << t.console();
    EXPECT_TRUE(sender.batch_end_answered);
    EXPECT_EQ(read_whole_file(dir.at("DATA.BIN")), std::string(data.begin(), data.end()));
    EXPECT_EQ(t.line.sent.back(), BATCH_END);
    EXPECT_NE(t.console().find("Waiting for header  N Normal End\n"), std::string::npos)
        << t.console();
    EXPECT_EQ(occurrences(log(), "\nO"), 1u) << log();
    expect_normal_end();
}

// An action that is neither S nor R sets the port up and ends there, normally.
TEST_F(WholeRun, AnOtherActionEndsNormallyAfterPortSetup) {
    EXPECT_EQ(run({"1", "X"}), 0) << t.console();
    EXPECT_EQ(t.line.open_count, 1);
    EXPECT_TRUE(t.line.sent.empty());
    EXPECT_NE(t.console().find("Using Com1 parameters =38400N81\nN Normal End\n"),
              std::string::npos)
        << t.console();
    EXPECT_EQ(log(), "");
    expect_normal_end();
}

}  // namespace
}  // namespace orva
