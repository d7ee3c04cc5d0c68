// How the real program ends a run on a pseudo-terminal: the result text, the log line written
// and the log closed before the process ends, the break for announced codes, the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/orva_process.h"
#include "support/pty_pair.h"
#include "support/scratch_dir.h"

namespace orva {
namespace {

using test::OrvaProcess;
using test::read_whole_file;
using test::ScratchDir;

// A pty whose slave the program opens by name; the master stays open as the far end.
struct Pty : test::PtyPair {
    Pty() { close_slave(); }
    const std::string& name() const { return slave_name(); }
};

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

struct EndingCase {
    const char* what;
    std::vector<std::string> args;  // "<dir>" stands for the scratch directory
    int status;
    std::string console_end;     // what the console ends with; "<dir>"/"<DIR>" as in args and log
    std::string log;             // the log afterwards; "<DIR>" the directory as the run names it
    bool log_in_missing_dir;     // OLOG names a file that cannot be opened
    const char* port = nullptr;  // what ORVA_COM1 names instead of the pty
};

std::string expand(std::string text, const std::string& from, const std::string& to) {
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    return text;
}

TEST(OrvaEnding, ResultTextLogLineBreakAndStatus) {
    // The peer (the pty master) never asks for the reason: a line on the wait, then 21 tries,
    // each a "B".
    const std::string break_unanswered =
        "\n Sending Break\n    CTS Flow\rHIGH\n"
        "Waiting up to 21 s for the peer to ask for the reason: ESC (or Ctrl-C) ends the wait "
        "now\n" +
        std::string(21, 'B');
    const EndingCase cases[] = {
        // The last text gets a line end, so that the shell's prompt starts on a line of its own.
        {"normal end, action X", {"1", "X"}, 0, "N Normal End\n", "", false},
        // The fixed text, then a line with its cause.
        {"file to send not found",
         {"1", "S", "<dir>/missing.dat"},
         1,
         "File not found             \n<DIR>/MISSING.DAT: No such file or directory\n" +
             break_unanswered + "\n",
         "\nFile not found <DIR>/MISSING.DAT",
         false},
        {"log cannot be opened: console only, still announced",
         {"1", "S", "<dir>/missing.dat"},
         1,
         "Error merging filename    \nThe log (OLOG) cannot be opened: "
         "<dir>/NO-SUCH-DIR/ORVA.LOG: No such file or directory\n" +
             break_unanswered + "\n",
         "",
         true},
        // On a line of its own, not after the free-memory figure; then how ports are named.
        {"port number out of range",
         {"5", "R"},
         1,
         "\nCom port must be 1 2 3 4(standard types)   \n"
         "ports 1 to 4 are named by ORVA_COM1 to ORVA_COM4 (see orva(1))\n",
         "\nCom port must be 1 2 3 4(standard types)",
         false},
        // The kit's error number is the status; the direct ending writes nothing to the log.
        {"port that does not open",
         {"1", "R"},
         3,
         "\nAsync Open Failed Error no 3\nCOM1: cannot open <dir>/no-such-port: No such file or "
         "directory\n",
         "",
         false,
         "<dir>/no-such-port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const std::string log_path = scratch.write("orva.log", "");
        Pty pty;
        ASSERT_FALSE(pty.name().empty());
        std::vector<std::string> args;
        for (const auto& a : c.args) args.push_back(expand(a, "<dir>", scratch.path()));
        const std::string olog =
            c.log_in_missing_dir ? scratch.at("no-such-dir/orva.log") : log_path;
        OrvaProcess orva;
        std::string error;
        // A raised tick rate makes the 21 one-second tries quick.
        ASSERT_TRUE(orva.start(
            args,
            {"ORVA_COM1=" + (c.port ? expand(c.port, "<dir>", scratch.path()) : pty.name()),
             "OLOG=" + olog, "ORVA_TICK_SCALE=50"},
            error))
            << error;
        orva.close_stdin();
        auto status = orva.wait_exit(20);
        ASSERT_TRUE(status.has_value()) << orva.output();
        EXPECT_EQ(*status, c.status) << orva.output() << orva.errors();
        const std::string console_end =
            expand(expand(c.console_end, "<DIR>", upper(scratch.path())), "<dir>", scratch.path());
        EXPECT_TRUE(orva.output().ends_with(console_end)) << orva.output();
        EXPECT_EQ(read_whole_file(log_path), expand(c.log, "<DIR>", upper(scratch.path())));
    }
}

// A name to send that is there but is no regular file ends the run before the port opens: the
// far end sees nothing at all. A FIFO used to block the run at "No files = 1" for ever.
TEST(OrvaEnding, ANameThatIsNoRegularFileIsRefusedBeforeThePortOpens) {
    struct Case {
        const char* what;
        std::string (*make)(const ScratchDir&);
    };
    const Case cases[] = {
        {"fifo",
         [](const ScratchDir& dir) {
             const std::string path = dir.at("pipe");
             EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
             return path;
         }},
        {"directory", [](const ScratchDir& dir) { return dir.make_dir("sub"); }},
        {"character device", [](const ScratchDir&) { return std::string("/dev/null"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const std::string log_path = scratch.write("orva.log", "");
        const std::string path = c.make(scratch);
        Pty pty;
        ASSERT_FALSE(pty.name().empty());
        OrvaProcess orva;
        std::string error;
        ASSERT_TRUE(
            orva.start({"1", "S", path}, {"ORVA_COM1=" + pty.name(), "OLOG=" + log_path}, error))
            << error;
        orva.close_stdin();
        const auto began = std::chrono::steady_clock::now();
        auto status = orva.wait_exit(10);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (!status) {
            ADD_FAILURE() << "still running after 10 s: " << orva.output();
            continue;
        }
        EXPECT_EQ(*status, 1) << orva.output() << orva.errors();
        EXPECT_LT(took, 5.0);
        EXPECT_TRUE(orva.output().ends_with("File not found             \n" + upper(path) +
                                            ": not a regular file\n"))
            << orva.output();
        EXPECT_EQ(orva.output().find("No files"), std::string::npos) << orva.output();
        EXPECT_EQ(read_whole_file(log_path), "\nFile not found " + upper(path));
        EXPECT_TRUE(pty.read_master(16, 200).empty()) << "the port was opened";
    }
}

}  // namespace
}  // namespace orva
