#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/console.h"
#include "support/test_run.h"
#include "wait/idle_wait.h"

namespace orva {
namespace {

// The console on a pipe, as a user who pipes the program's output sees it.
class PipedConsole : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds_), 0);
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        stream_ = fdopen(fds_[1], "w");
        ASSERT_NE(stream_, nullptr);
        t.ctx.console = stream_;
        t.open_port();
    }
    void TearDown() override {
        std::fclose(stream_);
        close(fds_[0]);
    }
    // What has reached the pipe so far.
    std::string arrived() {
        char buffer[256];
        ssize_t n;
        while ((n = read(fds_[0], buffer, sizeof buffer)) > 0)
            seen_.append(buffer, static_cast<size_t>(n));
        return seen_;
    }

    test::TestRun t;
    int fds_[2] = {-1, -1};
    std::FILE* stream_ = nullptr;
    std::string seen_;
};

TEST_F(PipedConsole, TextThatEndsOrRestartsALineShowsAtOnce) {
    say(t.ctx, "Sending A.TXT\n");
    EXPECT_EQ(arrived(), "Sending A.TXT\n");
    say(t.ctx, "%5u%c", 3u, 13);
    EXPECT_EQ(arrived(), "Sending A.TXT\n    3\r");
}

// A block's CRC goes out with the count that follows it, in one write.
TEST_F(PipedConsole, APieceOfALineGoesOutWithTheRestOfIt) {
    say(t.ctx, " CRC=%08lX", 0x1234ABCDul);
    EXPECT_EQ(arrived(), "");
    say(t.ctx, "%c%5u", 13, 2u);
    EXPECT_EQ(arrived(), " CRC=1234ABCD\r    2");
}

// Nothing said stays unseen while the program waits.
TEST_F(PipedConsole, APieceOfALineShowsBeforeTheProgramWaits) {
    say(t.ctx, "Waiting for header  ");
    idle_wait(t.ctx);
    EXPECT_EQ(arrived(), "Waiting for header  ");
}

}  // namespace
}  // namespace orva
