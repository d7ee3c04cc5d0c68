#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/run_context.h"
#include "core/run_ending.h"
#include "exit/ending.h"
#include "line/serial_port.h"
#include "run/command_line.h"
#include "support/captured_console.h"
#include "support/scratch_dir.h"
#include "support/test_run.h"

namespace orva {
namespace {

using test::CapturedConsole;
using test::read_whole_file;
using test::ScratchDir;

// A run without a port or a clock: the console is captured, the log is a real file.
class Ending : public ::testing::Test {
  protected:
    Ending() : console(ctx) { log_path = scratch.write("orva.log", "earlier record\n"); }
    ~Ending() override {}

    void open_log() {
        ctx.settings.log_state = LogState::named;
        ctx.settings.log.adopt(std::fopen(log_path.c_str(), "a"));
        ASSERT_TRUE(ctx.settings.log.is_open());
    }

    // A file in hand, as the receive loop or the send loop leaves it.
    void file_in_hand(char action, const std::string& name) {
        ctx.settings.action = action_for(std::string(1, action));
        ctx.batch.local_path = scratch.write(name, "partial");
        ctx.batch.file.adopt(::open(ctx.batch.local_path.c_str(), O_RDWR));
        ASSERT_GE(ctx.batch.file.fd(), 0);
    }

    int end_with(int code) {
        try {
            end_run(code);
        } catch (const EndRequested& request) {
            return finish_run(ctx, request.code);
        }
        ADD_FAILURE() << "end_run returned";
        return -1;
    }

    static bool descriptor_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

    ScratchDir scratch;
    RunContext ctx;
    CapturedConsole console;
    std::string log_path;
};

TEST_F(Ending, NormalEndWritesNoNewlineNoLogTextAndStatusZero) {
    open_log();
    EXPECT_EQ(end_with(0), 0);
    EXPECT_EQ(console.text(), "N Normal End");
    EXPECT_EQ(read_whole_file(log_path), "earlier record\n");
    EXPECT_FALSE(ctx.settings.log.is_open());
}

TEST_F(Ending, LogTextIsWrittenAndTheLogClosedBeforeTheRunEnds) {
    open_log();
    ctx.batch.local_path = "D:\\OUT\\X.BIN";
    EXPECT_EQ(end_with(9), 1);
    EXPECT_EQ(console.text(), "Error starting header     \n");
    // Readable in full at once: written and closed, not left in a stream buffer.
    EXPECT_EQ(read_whole_file(log_path), "earlier record\n\nError starting header D:\\OUT\\X.BIN");
    EXPECT_FALSE(ctx.settings.log.is_open());
}

struct ConsoleOnlyCase {
    const char* what;
    int code;
    LogState log_state;
    const char* console;
};

// Codes raised before the log is open, or because it failed to open, reach the console only.
TEST_F(Ending, ListFileAndLogFailuresReachTheConsoleOnly) {
    const ConsoleOnlyCase cases[] = {
        {"list file, log named but not opened yet", 50, LogState::named,
         "Cannot open file list FILES.LST  "},
        {"log failed to open", 11, LogState::failed, "Error merging filename    \n"},
    };
    for (const auto& c : cases) {
        RunContext run;
        CapturedConsole captured(run);
        run.settings.list_name = "FILES.LST";
        run.settings.log_state = c.log_state;
        int status = -1;
        try {
            end_run(c.code);
        } catch (const EndRequested& request) {
            status = finish_run(run, request.code);
        }
        EXPECT_EQ(status, 1) << c.what;
        EXPECT_EQ(captured.text(), c.console) << c.what;
    }
    EXPECT_EQ(read_whole_file(log_path), "earlier record\n");
}

TEST_F(Ending, NegativeCodesAreFailuresWithTheirSignedNumber) {
    open_log();
    EXPECT_EQ(end_with(-3), 1);
    EXPECT_EQ(console.text(), "Unknown error -3\n");
    EXPECT_EQ(read_whole_file(log_path), "earlier record\n\nUnknown error -3\n");
}

TEST_F(Ending, UsageEndsWithStatusOneWithoutWaiting) {
    EXPECT_EQ(end_with(1), 1);
    EXPECT_TRUE(console.text().ends_with(std::string(52, '*') + "\n"));
}

struct FileCase {
    const char* what;
    char action;
    int code;
    int status;
    bool kept;
};

TEST_F(Ending, APartlyReceivedFileIsDeletedOnlyWhenTheRunFailed) {
    const FileCase cases[] = {
        {"receiving, disk full", 'R', 15, 1, false},
        {"receiving, ESC", 'R', 43, 1, false},
        {"receiving, normal end", 'R', 0, 0, true},
        // Mended: a negative code is a failure too, yet only positive codes delete.
        {"receiving, negative code", 'R', -3, 1, true},
        {"sending, ESC", 'S', 43, 1, true},
    };
    for (const auto& c : cases) {
        RunContext run;
        CapturedConsole captured(run);
        run.settings.action = action_for(std::string(1, c.action));
        run.batch.local_path = scratch.write("IN.DAT", "partial");
        run.batch.file.adopt(::open(run.batch.local_path.c_str(), O_RDWR));
        ASSERT_GE(run.batch.file.fd(), 0);
        const int fd = run.batch.file.fd();
        int status = -1;
        try {
            end_run(c.code);
        } catch (const EndRequested& request) {
            status = finish_run(run, request.code);
        }
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_TRUE(descriptor_closed(fd)) << c.what;
        EXPECT_EQ(std::filesystem::exists(run.batch.local_path), c.kept) << c.what;
        EXPECT_EQ(captured.text().find("Error closing file"), std::string::npos) << c.what;
    }
}

TEST_F(Ending, AFileAlreadyClosedByItsTransferIsLeftAlone) {
    // Code 13: the name exists and nothing was created, so nothing is open.
    ctx.settings.action = Action::receive;
    ctx.batch.local_path = scratch.write("TAKEN.DAT", "someone else's");
    EXPECT_EQ(end_with(13), 1);
    EXPECT_EQ(read_whole_file(ctx.batch.local_path), "someone else's");
}

TEST_F(Ending, AFailingCloseIsReportedAndTheEndingGoesOn) {
    open_log();
    file_in_hand('R', "BAD.DAT");
    ::close(ctx.batch.file.fd());  // the close in the ending now fails
    EXPECT_EQ(end_with(28), 1);
    EXPECT_EQ(console.text(), "Error during transfer     \nError closing file\n");
    EXPECT_FALSE(std::filesystem::exists(ctx.batch.local_path));
    EXPECT_EQ(read_whole_file(log_path), "earlier record\n\nError during transfer     ");
}

TEST_F(Ending, ABreakWithoutAPortEndsAsAFailureAndDeletesThePartialFile) {
    file_in_hand('R', "PART.DAT");
    EXPECT_EQ(end_with(42), 1);
    EXPECT_TRUE(ctx.port_setup.break_received);
    EXPECT_TRUE(ctx.port_setup.break_done);
    EXPECT_EQ(console.text(), "Unknown error 42\n");
    EXPECT_FALSE(std::filesystem::exists(ctx.batch.local_path));
}

// A failure whose code has no log text still leaves a line: the console's text.
TEST_F(Ending, AFailureWithoutALogTextOfItsOwnLogsItsConsoleText) {
    open_log();
    EXPECT_EQ(end_with(2), 1);
    EXPECT_EQ(read_whole_file(log_path),
              "earlier record\n\nCom port must be 1 2 3 4(standard types)");
}

TEST_F(Ending, DirectEndGivesItsStatusAndClosesTheUntouchedLog) {
    open_log();
    try {
        end_run_directly(3);
        FAIL() << "end_run_directly returned";
    } catch (const DirectEndRequested& request) {
        EXPECT_EQ(finish_run_directly(ctx, request.status), 3);
    }
    EXPECT_EQ(console.text(), "");
    EXPECT_FALSE(ctx.settings.log.is_open());
    EXPECT_EQ(read_whole_file(log_path), "earlier record\n");
}

// With the port open and the tick counter installed, as the run has them after port setup.
class EndingWithPort : public ::testing::Test {
  protected:
    EndingWithPort() {
        tick_hook(t.clock, 1);
        t.open_port();
    }
    test::TestRun t;
};

TEST_F(EndingWithPort, CarrierLossClosesThePortAndRemovesTheTickCounter) {
    t.ctx.port->line_status = LineConditions::ring_full | LineConditions::overrun |
                              LineConditions::parity | LineConditions::framing |
                              LineConditions::line_break;
    EXPECT_EQ(t.run([](RunContext&) { end_run(5); }), 1);
    EXPECT_EQ(t.console(), "No carrier found           \n");
    EXPECT_FALSE(any(t.ctx.port->line_status.load()));
    EXPECT_EQ(t.line.count(test::FakeLine::Event::Closed), 1);
    EXPECT_FALSE(t.line.is_open);
    EXPECT_FALSE(t.ctx.port_setup.port_is_open);
    EXPECT_FALSE(t.clock.hooked);
    // A code that is not announced puts nothing on the line.
    EXPECT_TRUE(t.line.sent.empty());
    EXPECT_EQ(t.line.count(test::FakeLine::Event::BreakOn), 0);
}

TEST_F(EndingWithPort, NormalEndClosesEverythingAndSendsNothing) {
    EXPECT_EQ(t.run([](RunContext&) { end_run(0); }), 0);
    EXPECT_EQ(t.console(), "N Normal End");
    EXPECT_FALSE(t.line.is_open);
    EXPECT_FALSE(t.clock.hooked);
    EXPECT_TRUE(t.line.sent.empty());
}

TEST_F(EndingWithPort, DirectEndRemovesOnlyTheTickCounter) {
    EXPECT_EQ(t.run([](RunContext&) { end_run_directly(1); }), 1);
    EXPECT_FALSE(t.clock.hooked);
    EXPECT_TRUE(t.line.is_open);
}

}  // namespace
}  // namespace orva
