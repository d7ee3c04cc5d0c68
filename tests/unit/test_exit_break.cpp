// The ending when a break is sent or received: order of the steps, what the run ends with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "platform/keyboard.h"
#include "protocol/wire.h"
#include "support/scratch_dir.h"
#include "support/test_run.h"
#include "wait/idle_wait.h"

namespace orva {
namespace {

using test::FakeLine;
using test::read_whole_file;
using test::ScratchDir;
using Event = FakeLine::Event;

// A run with the port open, the tick counter installed and the log open.
struct Scene {
    Scene() {
        tick_hook(t.clock, 1);
        t.open_port();
        log_path = scratch.write("orva.log", "");
        t.ctx.settings.log_state = LogState::named;
        t.ctx.settings.log.adopt(std::fopen(log_path.c_str(), "a"));
    }
    ~Scene() {}

    void receiving_a_file() {
        t.ctx.settings.action = Action::receive;
        t.ctx.batch.local_path = scratch.write("PART.DAT", "half a file");
        t.ctx.batch.file.adopt(::open(t.ctx.batch.local_path.c_str(), O_RDWR));
        ASSERT_GE(t.ctx.batch.file.fd(), 0);
    }

    // The far end answers REASON_REQUEST with `reason`.
    void peer_answers(uint8_t reason) {
        t.line.peer = [reason](FakeLine& line, std::span<const uint8_t> bytes) {
            for (uint8_t b : bytes)
                if (b == REASON_REQUEST) line.deliver({reason});
        };
    }

    int end_with(int code) {
        auto status = t.run([code](RunContext&) { end_run(code); });
        EXPECT_TRUE(status) << "end_run returned";
        return status.value_or(-1);
    }

    bool partial_file_kept() { return std::filesystem::exists(t.ctx.batch.local_path); }

    test::TestRun t;
    ScratchDir scratch;
    std::string log_path;
};

class BreakEnding : public ::testing::Test, protected Scene {};

TEST_F(BreakEnding, AnAnnouncedCodeIsShownAndLoggedBeforeTheBreakThenTheFileAndPortClose) {
    receiving_a_file();
    std::string log_at_break;
    bool port_open_at_break = false;
    t.line.on_break = [&](FakeLine& line, bool on) {
        if (!on) {
            line.deliver({REASON_REQUEST});
            return;
        }
        log_at_break = read_whole_file(log_path);
        port_open_at_break = t.ctx.port_setup.port_is_open;
    };
    EXPECT_EQ(end_with(15), 1);
    EXPECT_TRUE(t.console().starts_with("Not enough disk space     \n\n Sending Break\n"));
    EXPECT_EQ(log_at_break, "\nNot enough disk space     ");
    EXPECT_TRUE(port_open_at_break);
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>{15});  // the reason, once asked
    EXPECT_EQ(t.line.count(Event::Closed), 1);
    EXPECT_FALSE(t.clock.hooked);
    EXPECT_FALSE(partial_file_kept());
    EXPECT_EQ(read_whole_file(log_path), "\nNot enough disk space     ");
}

TEST_F(BreakEnding, NoBreakAfterOneWasAlreadySent) {
    t.ctx.port_setup.break_done = true;
    EXPECT_EQ(end_with(43), 1);
    EXPECT_EQ(t.console(), "ESC key pressed Break sent\n");
    EXPECT_EQ(t.line.count(Event::BreakOn), 0);
    EXPECT_TRUE(t.line.sent.empty());
}

struct ReasonCase {
    const char* what;
    bool answered;
    uint8_t reason;
    const char* message;  // after "Waiting for reason\n"
};

// Mended: whatever reason arrives after a received break, the run has failed and the partial
// file goes, a reason of 0, a negative reason and no reason at all included.
TEST_F(BreakEnding, AfterAReceivedBreakTheRunFailsWhateverReasonArrives) {
    const ReasonCase cases[] = {
        {"a real reason", true, 28, "Error during transfer     \n"},
        // The fixed text alone would read as a normal end: the next line says what happened.
        {"reason 0", true, 0, "N Normal End\nthe peer ended the run with reason 0\n"},
        {"a negative reason", true, 0xFD, "Unknown error -3\n"},
        {"reason 42", true, 42, "Unknown error 42\n"},
        {"reason 6, the local port number", true, 6, "Error opening Com port=1\n"},
        {"no reason within 4 s", false, 0, "Unknown error -3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene run;
        run.receiving_a_file();
        if (c.answered) run.peer_answers(c.reason);
        EXPECT_EQ(run.end_with(42), 1);
        EXPECT_EQ(run.t.console(),
                  std::string("\nBreak received from sender\nWaiting for reason\n") + c.message);
        // A side that received a break never sends one back.
        EXPECT_EQ(run.t.line.count(Event::BreakOn), 0);
        EXPECT_EQ(run.t.line.sent, std::vector<uint8_t>{REASON_REQUEST});
        EXPECT_FALSE(run.partial_file_kept());
        EXPECT_FALSE(run.t.line.is_open);
        EXPECT_FALSE(run.t.clock.hooked);
    }
}

struct LoggedReason {
    const char* what;
    uint8_t reason;
    const char* log;
};

// Every failed run leaves its line in the log, also when the reason it ends with has no log
// text of its own (0, or a code that only the console shows).
TEST_F(BreakEnding, EveryReasonAfterABreakLeavesALogLine) {
    const LoggedReason cases[] = {
        {"reason 0", 0, "\nBreak received, reason 0"},
        {"reason 3, no log text", 3, "\nBreak received, reason 3"},
        {"reason 28, its own text", 28, "\nError during transfer     "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene run;
        run.receiving_a_file();
        run.peer_answers(c.reason);
        EXPECT_EQ(run.end_with(42), 1);
        EXPECT_EQ(read_whole_file(run.log_path), c.log);
    }
}

// After a failure that the peer is not told of, file data still queued never goes out: the
// program has said that the run is over (and a modem that dropped carrier would take the bytes
// as commands).
TEST_F(BreakEnding, AFailureDiscardsWhatIsStillQueuedInsteadOfSendingIt) {
    t.line.accept_limit = 10;  // the device takes ten bytes a pass
    const std::vector<uint8_t> data(400, 0x5A);
    ASSERT_GE(port_write_block(*t.ctx.port, data.data(), static_cast<uint16_t>(data.size())), 0);
    const size_t sent_before = t.line.sent.size();
    ASSERT_LT(sent_before, data.size());
    t.line.set_dcd(false);
    EXPECT_EQ(end_with(5), 1);  // no carrier: not announced
    EXPECT_EQ(t.line.sent.size(), sent_before);
    EXPECT_GE(t.line.count(Event::FlushOutput), 1);
    EXPECT_FALSE(t.line.is_open);
}

// A normal end still lets the last bytes leave.
TEST_F(BreakEnding, ANormalEndStillSendsWhatIsQueued) {
    t.line.accept_limit = 10;
    const std::vector<uint8_t> data(400, 0x5A);
    ASSERT_GE(port_write_block(*t.ctx.port, data.data(), static_cast<uint16_t>(data.size())), 0);
    EXPECT_EQ(end_with(0), 0);
    EXPECT_EQ(t.line.sent.size(), data.size());
}

TEST_F(BreakEnding, EscDuringTheReasonWaitEndsWithCode43AndNoBreak) {
    receiving_a_file();
    t.keyboard.press_at(10, kEscKey);
    EXPECT_EQ(end_with(42), 1);
    EXPECT_TRUE(t.console().ends_with("Waiting for reason\nESC key pressed Break sent\n"));
    EXPECT_EQ(t.line.count(Event::BreakOn), 0);
    EXPECT_EQ(read_whole_file(log_path), "\nESC key pressed Break sent");
}

TEST_F(BreakEnding, AStuckCtsBeforeTheBreakStillEndsTheRunAndClosesEverything) {
    receiving_a_file();
    t.line.set_cts(false);
    idle_wait(t.link());  // the inline engine takes the modem change
    EXPECT_EQ(end_with(28), 1);
    EXPECT_NE(t.console().find("no break sent"), std::string::npos);
    EXPECT_EQ(t.line.count(Event::BreakOn), 0);
    EXPECT_FALSE(t.line.is_open);
    EXPECT_FALSE(t.clock.hooked);
    EXPECT_FALSE(partial_file_kept());
}

// Something inside the ending that ends the run itself (here: the line device, as the break
// starts) hands its code back to the ending in progress instead of starting a second ending.
TEST_F(BreakEnding, AnEndingStartedInsideTheEndingDoesNotLoopAndEverythingStillCloses) {
    receiving_a_file();
    int inner_calls = 0;
    t.line.on_break = [&](FakeLine&, bool on) {
        if (on && ++inner_calls == 1) end_run(8);
    };
    EXPECT_EQ(end_with(28), 1);
    EXPECT_EQ(inner_calls, 1);
    const std::string console = t.console();
    EXPECT_TRUE(console.starts_with("Error during transfer     \n\n Sending Break\n")) << console;
    EXPECT_TRUE(console.ends_with("Timed out                  \n")) << console;
    EXPECT_EQ(read_whole_file(log_path),
              "\nError during transfer     \nTimed out   " + t.ctx.batch.local_path);
    EXPECT_FALSE(t.line.is_open);
    EXPECT_FALSE(t.clock.hooked);
    EXPECT_FALSE(partial_file_kept());
}

// Standard input from a pipe and the real keyboard on it, which turns Ctrl-C (SIGINT) into ESC.
struct PipedKeyboard {
    PipedKeyboard() {
        EXPECT_EQ(pipe(fds), 0);
        saved = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        keyboard = make_stdin_keyboard();
    }
    ~PipedKeyboard() {
        keyboard.reset();
        dup2(saved, STDIN_FILENO);
        for (int fd : {saved, fds[0], fds[1]}) close(fd);
    }
    int fds[2] = {-1, -1};
    int saved = -1;
    std::unique_ptr<Keyboard> keyboard;
};

constexpr char kReasonWaitLine[] =
    "Waiting up to 21 s for the peer to ask for the reason: ESC (or Ctrl-C) ends the wait now\n";
// From the start of the ending: the pause before the break and the break itself take 19 ticks,
// then each try for the request 18.
constexpr uint32_t kFirstTryAt = 19;
constexpr uint32_t kTryTicks = 18;

enum class Key { none, esc, ctrl_c };

struct UnaskedCase {
    const char* what;
    int code;
    Key key;
    uint32_t key_at;  // ticks after the ending began
    size_t marks;     // the B marks shown by then
};

// The aborting side when nobody asks for the reason: a line before the first B says what the
// wait is and how to end it; ESC or Ctrl-C ends it at once, and the run ends as the full wait
// ends it (status, log, no reason sent, port closed).
TEST(UnaskedReason, TheWaitIsExplainedOnceAndAKeyEndsItAtOnceAsTheFullWaitEnds) {
    const UnaskedCase cases[] = {
        {"ESC ended the run; nobody asks; the full wait", kCodeEsc, Key::none, 0, 21},
        {"a second ESC after three marks", kCodeEsc, Key::esc, kFirstTryAt + 3 * kTryTicks + 9, 3},
        {"a second ESC before the first mark", kCodeEsc, Key::esc, kFirstTryAt + 9, 0},
        {"a second ESC in the last try", kCodeEsc, Key::esc, kFirstTryAt + 20 * kTryTicks + 9, 20},
        {"Ctrl-C after three marks", kCodeEsc, Key::ctrl_c, kFirstTryAt + 3 * kTryTicks + 9, 3},
        {"file not found; ESC after one mark", kCodeFileNotFound, Key::esc,
         kFirstTryAt + kTryTicks + 9, 1},
        {"the log failed; Ctrl-C after five marks", kCodeLogFailed, Key::ctrl_c,
         kFirstTryAt + 5 * kTryTicks + 9, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same ending without a key, for what the keyed one must end like.
        Scene full;
        const uint32_t full_start = full.t.clock.now();
        const int full_status = full.end_with(c.code);
        const std::string full_console = full.t.console();
        const size_t head = full_console.find("\n Sending Break\n");
        ASSERT_NE(head, std::string::npos) << full_console;
        const std::string before_break = full_console.substr(0, head);
        EXPECT_EQ(full_console, before_break + "\n Sending Break\n    CTS Flow\rHIGH\n" +
                                    kReasonWaitLine + std::string(21, 'B'));
        EXPECT_GE(full.t.clock.now() - full_start, kFirstTryAt + 21 * kTryTicks);

        Scene run;
        PipedKeyboard piped;
        const uint32_t start = run.t.clock.now();
        if (c.key == Key::esc) run.t.keyboard.press_at(start + c.key_at, kEscKey);
        if (c.key == Key::ctrl_c) {
            run.t.ctx.keyboard = piped.keyboard.get();
            run.t.clock.on_tick = [&, at = start + c.key_at](uint32_t tick) {
                if (tick == at) raise(SIGINT);
            };
        }
        const int status = run.end_with(c.code);
        run.t.clock.on_tick = nullptr;
        run.t.ctx.keyboard = &run.t.keyboard;
        EXPECT_EQ(status, full_status);
        EXPECT_EQ(run.t.console(), before_break + "\n Sending Break\n    CTS Flow\rHIGH\n" +
                                       (c.marks ? kReasonWaitLine : "") +
                                       std::string(c.marks, 'B'));
        if (c.key != Key::none) {
            EXPECT_LE(run.t.clock.now() - (start + c.key_at), 1u) << "not at once";
        }
        EXPECT_EQ(read_whole_file(run.log_path), read_whole_file(full.log_path));
        EXPECT_TRUE(run.t.line.sent.empty());
        EXPECT_EQ(run.t.line.count(Event::BreakOn), 1);
        EXPECT_FALSE(run.t.line.is_open);
        EXPECT_FALSE(run.t.clock.hooked);
    }
}

}  // namespace
}  // namespace orva
