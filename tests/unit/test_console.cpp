#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "core/console.h"
#include "core/error_codes.h"
#include "core/run_ending.h"
#include "exit/run_link.h"
#include "protocol/break_exchange.h"
#include "protocol/header_exchange.h"
#include "protocol/wire.h"
#include "run/file_steps.h"
#include "run/port_setup.h"
#include "support/test_run.h"
#include "wait/idle_wait.h"

namespace orva {
namespace {

// The console on a pipe, as a user who pipes the program's output sees it.
class ConsolePipe {
  public:
    explicit ConsolePipe(RunContext& ctx) {
        EXPECT_EQ(pipe(fds_), 0);
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        stream_ = fdopen(fds_[1], "w");
        EXPECT_NE(stream_, nullptr);
        ctx.console.stream = stream_;
    }
    ~ConsolePipe() {
        std::fclose(stream_);
        close(fds_[0]);
    }
    ConsolePipe(const ConsolePipe&) = delete;
    ConsolePipe& operator=(const ConsolePipe&) = delete;

    // What has reached the pipe so far.
    std::string arrived() {
        char buffer[256];
        ssize_t n;
        while ((n = read(fds_[0], buffer, sizeof buffer)) > 0)
            seen_.append(buffer, static_cast<size_t>(n));
        return seen_;
    }

  private:
    int fds_[2] = {-1, -1};
    std::FILE* stream_ = nullptr;
    std::string seen_;
};

class PipedConsole : public ::testing::Test {
  protected:
    void SetUp() override { t.open_port(); }
    std::string arrived() { return pipe_.arrived(); }

    test::TestRun t;
    ConsolePipe pipe_{t.ctx};
};

TEST_F(PipedConsole, TextThatEndsOrRestartsALineShowsAtOnce) {
    say(t.ctx.report, "Sending A.TXT\n");
    EXPECT_EQ(arrived(), "Sending A.TXT\n");
    say(t.ctx.report, "%5u%c", 3u, 13);
    EXPECT_EQ(arrived(), "Sending A.TXT\n    3\r");
}

// A text that leaves its line open (a mark, a prompt, a result without a line end) is not kept
// back for the rest of the line either.
TEST_F(PipedConsole, APieceOfALineShowsAtOnce) {
    say(t.ctx.report, "Waiting for header  ");
    EXPECT_EQ(arrived(), "Waiting for header  ");
    say(t.ctx.report, "@");
    EXPECT_EQ(arrived(), "Waiting for header  @");
}

// A block's CRC goes out with the count that follows it, in one write.
TEST_F(PipedConsole, APieceOfALineGoesOutWithTheRestOfIt) {
    say_with_next(t.ctx.report, " CRC=%08lX", 0x1234ABCDul);
    EXPECT_EQ(arrived(), "");
    say(t.ctx.report, "%c%5u", 13, 2u);
    EXPECT_EQ(arrived(), " CRC=1234ABCD\r    2");
}

// Nothing said stays unseen while the program waits.
TEST_F(PipedConsole, APieceOfALineShowsBeforeTheProgramWaits) {
    say_with_next(t.ctx.report, " CRC=%08lX", 0x1234ABCDul);
    idle_wait(t.link());
    EXPECT_EQ(arrived(), " CRC=1234ABCD");
}

// Wherever the program blocks for longer than a tick, or lets the line go, everything it said
// before is on the screen already: one watching the console sees what it waits for.
struct BlockingPoint {
    const char* what;
    // Sets the run up, and calls `blocks` at the moment the program starts to block.
    std::function<void(test::TestRun&, std::function<void()> blocks)> arm;
    std::function<void(RunContext&)> step;
    // What the console ends with by then.
    std::string said;
};

TEST(ConsoleAtBlockingPoints, EverythingSaidHasArrivedWhenTheProgramBlocks) {
    using Event = test::FakeLine::Event;
    const auto at_first_tick = [](test::TestRun& t, std::function<void()> blocks) {
        t.clock.on_tick = [blocks](uint32_t) { blocks(); };
    };
    const BlockingPoint cases[] = {
        // BATCH_END already waiting: the receiver's pause before its normal end.
        {"pause after the end of the batch",
         [&](test::TestRun& t, std::function<void()> blocks) {
             t.open_port();
             t.line.deliver({BATCH_END});
             at_first_tick(t, [&t, blocks] {
                 // The echo is queued: the pause has begun.
                 const SerialPort& port = *t.ctx.port;
                 if (port.tx_free.load() < port.tx_size || !t.line.sent.empty()) blocks();
             });
         },
         [](RunContext& c) { (void)receive_next_header(c); }, "Waiting for header  "},
        {"pause before the break",
         [&](test::TestRun& t, std::function<void()> blocks) {
             t.open_port(500, 3072);
             at_first_tick(t, blocks);
         },
         [](RunContext& ctx) {
             send_break_and_reason(link_of(ctx), kCodeEsc, ctx.batch.output_ends_whole_file);
         },
         "    CTS Flow"},
        {"the port's close at the end of the run",
         [](test::TestRun& t, std::function<void()> blocks) {
             t.open_port();
             t.line.on_event = [blocks](Event::Kind kind) {
                 if (kind == Event::Drain || kind == Event::Closed) blocks();
             };
         },
         [](RunContext&) { end_run(kCodeNormalEnd); }, "N Normal End"},
        {"the port's opening",
         [](test::TestRun& t, std::function<void()> blocks) {
             t.ctx.settings.port_digit = '1';
             t.ctx.settings.action = Action::receive;
             t.ctx.open_device = [&t, blocks](const std::string& name, std::string& error) {
                 blocks();
                 return t.line.open(name, error);
             };
         },
         setup_port, "Free mem is "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TestRun t;
        ConsolePipe pipe(t.ctx);
        std::optional<std::string> seen;
        c.arm(t, [&] {
            if (!seen) seen = pipe.arrived();
        });
        t.run(c.step);
        ASSERT_TRUE(seen.has_value()) << "the program never blocked";
        // The free-memory figure varies: it is cut off.
        const std::string shown = std::regex_replace(*seen, std::regex("[0-9]+$"), "");
        EXPECT_TRUE(shown.ends_with(c.said)) << "on the console by then: [" << *seen << "]";
    }
}

}  // namespace
}  // namespace orva
