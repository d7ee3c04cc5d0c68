// When the real program's texts reach a console that is a pipe: each one as it is written, not
// at the next wait that happens to flush. The far end is a pty the test plays the sender on.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "support/orva_process.h"
#include "support/pty_pair.h"
#include "support/scratch_dir.h"
#include "support/scripted_sender.h"

namespace orva {
namespace {

using test::OrvaProcess;
using test::ScratchDir;
using Bytes = std::vector<uint8_t>;

// A pty whose slave the program opens by name; the master stays open as the far end.
struct Pty : test::PtyPair {
    Pty() { close_slave(); }
    const std::string& name() const { return slave_name(); }
};

// Waits until the program has let go of the line (the master sees the slave's last close).
bool line_let_go(const Pty& pty, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        pollfd fd{pty.master(), POLLIN, 0};
        if (poll(&fd, 1, 50) > 0 && (fd.revents & POLLHUP)) return true;
        if (fd.revents & POLLIN) {
            uint8_t scrap[256];
            if (read(pty.master(), scrap, sizeof scrap) < 0) return true;
        }
    }
    return false;
}

// The last file's data comes with BATCH_END right behind it, as a fast sender's does: the
// receiver finds the end of the batch waiting as soon as it says it waits for the next header,
// answers it, and pauses two seconds before its normal end. During that pause the console
// already shows the waiting text; the result text is out before the line is let go.
TEST(ConsoleOnPipe, TheWaitingTextShowsDuringThePauseAndTheResultBeforeThePortCloses) {
    ScratchDir scratch;
    const std::string in = scratch.make_dir("in");
    Pty pty;
    ASSERT_FALSE(pty.name().empty());
    OrvaProcess orva;
    std::string error;
    ASSERT_TRUE(orva.start({"1", "R", in + "/"}, {"ORVA_COM1=" + pty.name()}, error)) << error;
    orva.close_stdin();

    ASSERT_TRUE(orva.wait_for_output("Waiting for header  ", 10)) << orva.output();
    pty.write_master({SYNC});
    ASSERT_EQ(pty.read_master(1, 5000), Bytes{SYNC}) << orva.output();
    const Bytes data(100, 0x41);
    const HeaderBytes header = test::header_for("A", ".DAT", static_cast<uint32_t>(data.size()), 1);
    pty.write_master(Bytes(header.begin(), header.end()));
    ASSERT_EQ(pty.read_master(1, 5000), Bytes{GO}) << orva.output();
    Bytes rest = data;
    rest.push_back(BATCH_END);
    pty.write_master(rest);
    ASSERT_EQ(pty.read_master(1, 5000), Bytes{BATCH_END}) << orva.output();

    // The echo has left: the pause of about two seconds has begun. A second is plenty for the
    // text to cross the pipe, and well inside the pause.
    const std::string waiting_after_file = "     \nWaiting for header  ";
    EXPECT_TRUE(orva.wait_for_output(waiting_after_file, 1.0)) << "[" << orva.output() << "]";
    EXPECT_EQ(orva.output().find("Normal End"), std::string::npos) << "the pause was cut short";

    ASSERT_TRUE(line_let_go(pty, 10000)) << orva.output();
    // (Its line end may follow at once: it is written after the close.)
    EXPECT_NE(orva.output().find(waiting_after_file + "N Normal End"), std::string::npos)
        << "on the console when the line was let go: [" << orva.output() << "]";
    auto status = orva.wait_exit(10);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << orva.output() << orva.errors();
    EXPECT_TRUE(orva.output().ends_with("N Normal End\n")) << orva.output();
}

}  // namespace
}  // namespace orva
