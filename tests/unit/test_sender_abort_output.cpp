// What the sending side's abort does with output still queued for the line: the data of an
// unfinished file is discarded, the tail of a file already reported sent goes out first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>

#include "core/error_codes.h"
#include "core/run_ending.h"
#include "protocol/wire.h"
#include "run/file_steps.h"
#include "support/scratch_dir.h"
#include "support/scripted_receiver.h"
#include "support/test_run.h"
#include "transfer/file_sender.h"

namespace orva {
namespace {

using test::FakeLine;
using test::ScratchDir;
using test::ScriptedReceiver;
using test::TestRun;
using Event = FakeLine::Event;

struct AbortCase {
    const char* label;
    std::function<void(TestRun&)> fault;  // the way the run ends
    std::function<void(RunContext&)> step;
    bool output_discarded;
    const char* message;
};
void PrintTo(const AbortCase& c, std::ostream* os) {
    *os << c.label;
}

class SenderAbortOutput : public ::testing::TestWithParam<AbortCase> {
  protected:
    SenderAbortOutput() : receiver(t.line) {
        const std::string path = dir.write("FILE.BIN", std::string(5000, 'x'));
        t.ctx.settings.block_size = 1024;
        t.ctx.batch.local_path = path;
        t.ctx.batch.current_size = 5000;
        t.ctx.batch.file.adopt(::open(path.c_str(), O_RDONLY));
        t.ctx.port_setup.rate_div10 = 11520;
        t.open_port(500, 3072);
        // The peer asks for the reason once the break is over, and takes bytes again.
        t.line.on_break = [](FakeLine& line, bool on) {
            if (on) return;
            line.output_held = false;
            line.deliver(std::vector<uint8_t>{REASON_REQUEST});
        };
    }
    ~SenderAbortOutput() override {
        if (t.ctx.batch.file.is_open()) ::close(t.ctx.batch.file.fd());
    }

    TestRun t;
    ScriptedReceiver receiver;
    ScratchDir dir;
};

TEST_P(SenderAbortOutput, DiscardsOnlyTheDataOfAnUnfinishedFile) {
    const AbortCase& c = GetParam();
    c.fault(t);
    EXPECT_EQ(t.run(c.step), 1);
    const std::string console = t.console();
    EXPECT_NE(console.find(c.message), std::string::npos) << console;
    auto break_on = std::find_if(t.line.events.begin(), t.line.events.end(),
                                 [](const Event& e) { return e.kind == Event::BreakOn; });
    ASSERT_NE(break_on, t.line.events.end()) << console;
    const bool discarded = std::any_of(t.line.events.begin(), break_on,
                                       [](const Event& e) { return e.kind == Event::FlushOutput; });
    EXPECT_EQ(discarded, c.output_discarded) << console;
    // The reason went out last, after whatever data was not discarded.
    ASSERT_FALSE(t.line.sent.empty());
    EXPECT_EQ(t.line.sent.back(),
              static_cast<uint8_t>(c.output_discarded ? kCodeEsc : kCodeFileNotFound));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SenderAbortOutput,
    ::testing::Values(
        // The next name cannot be opened once the file before it was reported sent.
        AbortCase{"NextFileMissingAfterAWholeFile", [](TestRun&) {},
                  [](RunContext& ctx) {
                      send_current_file(ctx);
                      end_run(kCodeFileNotFound);
                  },
                  false, "Completed bytes sent 5000"},
        AbortCase{"EscDuringTheFile",
                  [](TestRun& t) {
                      t.line.output_held = true;  // the file is still under way at the key
                      t.keyboard.press_at(5, 27);
                  },
                  [](RunContext& ctx) { send_current_file(ctx); }, true,
                  "ESC key pressed Break sent"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace orva
