// The line on standard input and output (ORVA_COMn=-), as a terminal program hands its line to a
// command: a pipe or a socket as raw bytes, a terminal as the line device, the console on
// standard error, and keys from the terminal beside the line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/pty_pair.h"
#include "support/scratch_dir.h"

extern char** environ;

namespace orva::test {
namespace {

constexpr uint8_t kSync = 0x12;
// The abort's wait for a reason request that no one sends, shortened.
const std::string kQuickTicks = "ORVA_TICK_SCALE=20";

// One orva with the descriptors it is given as its standard streams, in a session of its own, so
// that it has no terminal unless `terminal` names one (its /dev/tty).
class OrvaOnStreams {
  public:
    struct Setup {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string dir;
        int in = -1;
        int out = -1;
        std::string err_path;  // standard error goes to this file
        int terminal = -1;     // becomes the controlling terminal
    };

    explicit OrvaOnStreams(const Setup& setup) : err_path_(setup.err_path) {
        std::vector<std::string> argv_text{kOrvaBinary};
        argv_text.insert(argv_text.end(), setup.args.begin(), setup.args.end());
        std::vector<std::string> env_text;
        for (char** item = environ; item && *item; ++item) {
            std::string entry = *item;
            if (entry.rfind("ORVA_", 0) == 0 || entry.rfind("OLOG=", 0) == 0) continue;
            env_text.push_back(entry);
        }
        env_text.insert(env_text.end(), setup.env.begin(), setup.env.end());
        std::vector<char*> argv, envp;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        int err = open(setup.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            if (setup.terminal >= 0) ioctl(setup.terminal, TIOCSCTTY, 0);
            if (chdir(setup.dir.c_str()) != 0) _exit(120);
            dup2(setup.in, 0);
            dup2(setup.out, 1);
            dup2(err, 2);
            execve(kOrvaBinary, argv.data(), envp.data());
            _exit(121);
        }
        close(err);
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }
    ~OrvaOnStreams() {
        if (!status_ && pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_exit(5);
        }
        if (pidfd_ >= 0) close(pidfd_);
    }

    // Exit status, or 128 + signal; none if it still runs after `seconds`.
    std::optional<int> wait_exit(double seconds) {
        if (status_) return status_;
        pollfd p{pidfd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return std::nullopt;
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    bool running() { return !wait_exit(0); }
    void signal(int number) { kill(pid_, number); }
    std::string errors() const { return read_whole_file(err_path_); }
    // Waits (bounded) until standard error holds `text`.
    bool wait_for_error(const std::string& text, double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 20); ++i) {
            if (errors().find(text) != std::string::npos) return true;
            if (!running()) return errors().find(text) != std::string::npos;
            // Its standard error is a file: nothing to wait on but time.
            poll(nullptr, 0, 50);
        }
        return false;
    }

  private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::string err_path_;
    std::optional<int> status_;
};

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string text(n, '\0');
    for (auto& c : text) c = static_cast<char>(gen());
    return text;
}

// Two ends of a byte stream between two programs: each end is what one of them reads and
// writes (a socket pair: one descriptor both ways; pipes: one of each).
struct StreamPair {
    int read_fd[2] = {-1, -1};
    int write_fd[2] = {-1, -1};
    std::vector<int> fds;
    ~StreamPair() {
        for (int fd : fds) close(fd);
    }
};

enum class Stream { socket_pair, pipes };

StreamPair make_stream(Stream kind) {
    StreamPair pair;
    if (kind == Stream::socket_pair) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return pair;
        pair.read_fd[0] = pair.write_fd[0] = sv[0];
        pair.read_fd[1] = pair.write_fd[1] = sv[1];
        pair.fds = {sv[0], sv[1]};
    } else {
        int ab[2], ba[2];
        if (pipe2(ab, O_CLOEXEC) != 0 || pipe2(ba, O_CLOEXEC) != 0) return pair;
        pair.write_fd[0] = ab[1];
        pair.read_fd[1] = ab[0];
        pair.write_fd[1] = ba[1];
        pair.read_fd[0] = ba[0];
        pair.fds = {ab[0], ab[1], ba[0], ba[1]};
    }
    return pair;
}

struct StreamCase {
    const char* name;
    Stream stream;
    const char* sender_port;  // ORVA_COM1 of the sender
    const char* shown;        // what the sender shows as its parameters
    size_t size;              // of the data file
    uint32_t paced_rate;      // the sender hands bytes over at this rate; 0: as fast as taken
};

class StandardLineStream : public ::testing::TestWithParam<StreamCase> {};

// Both sides on "-", each the other's line: any console text on standard output would be
// bytes on the line and spoil the batch.
TEST_P(StandardLineStream, BatchCrossesWithTheConsoleOnStandardError) {
    const StreamCase& c = GetParam();
    ScratchDir dir;
    const std::string data = random_bytes(c.size, 7);
    const std::string text = "Quarterly report\r\nline two\r\n";
    dir.write("out/DATA.BIN", data);
    dir.write("out/REPORT.TXT", text);
    dir.make_dir("in");
    StreamPair line = make_stream(c.stream);
    ASSERT_GE(line.read_fd[1], 0);

    OrvaOnStreams receiver({{"2", "R"},
                            {"ORVA_COM2=-"},
                            dir.at("in"),
                            line.read_fd[1],
                            line.write_fd[1],
                            dir.at("receiver.err")});
    OrvaOnStreams sender({{"1", "S", "DATA.BIN", "REPORT.TXT"},
                          {std::string("ORVA_COM1=") + c.sender_port},
                          dir.at("out"),
                          line.read_fd[0],
                          line.write_fd[0],
                          dir.at("sender.err")});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sender.wait_exit(60), 0) << sender.errors();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (c.paced_rate) {
        EXPECT_GE(took, 0.8 * static_cast<double>(c.size) * 10 / c.paced_rate);
    }
    EXPECT_EQ(receiver.wait_exit(60), 0) << receiver.errors();
    EXPECT_EQ(read_whole_file(dir.at("in/DATA.BIN")), data);
    EXPECT_EQ(read_whole_file(dir.at("in/REPORT.TXT")), text);
    EXPECT_NE(sender.errors().find(std::string("Using Com1 parameters =") + c.shown),
              std::string::npos)
        << sender.errors();
    EXPECT_NE(sender.errors().find("Completed bytes sent " + std::to_string(c.size)),
              std::string::npos);
    EXPECT_NE(receiver.errors().find("Using Com2 parameters =115200N81"), std::string::npos)
        << receiver.errors();
    EXPECT_NE(receiver.errors().find("N Normal End"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StandardLineStream,
    ::testing::Values(StreamCase{"socket_pair", Stream::socket_pair, "-", "115200N81", 150000, 0},
                      StreamCase{"pipes", Stream::pipes, "-", "115200N81", 150000, 0},
                      StreamCase{"paced_socket_pair", Stream::socket_pair, "-?rate=38400",
                                 "38400N81", 15000, 38400},
                      StreamCase{"paced_pipes", Stream::pipes, "-?rate=57600", "57600N81", 20000,
                                 57600}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads from `fd` until `want` bytes or `ms` of quiet.
std::string read_for(int fd, size_t want, int ms) {
    std::string got;
    char buffer[256];
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// The test is the sender on the far end of a socket: the receiver echoes its SYNC on standard
// output, and when the far end goes away the run ends as on a lost line, not by SIGPIPE.
TEST(StandardLine, SocketPeerThatLeavesIsALostLine) {
    ScratchDir dir;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    OrvaOnStreams receiver({{"1", "R"}, {"ORVA_COM1=-"}, dir.path(), sv[1], sv[1], dir.at("err")});
    close(sv[1]);
    ASSERT_TRUE(receiver.wait_for_error("Using Com1 parameters =115200N81", 10))
        << receiver.errors();
    const char sync = static_cast<char>(kSync);
    ASSERT_EQ(write(sv[0], &sync, 1), 1);
    EXPECT_EQ(read_for(sv[0], 1, 5000), std::string(1, sync));
    close(sv[0]);
    auto status = receiver.wait_exit(30);
    ASSERT_TRUE(status) << receiver.errors();
    EXPECT_EQ(*status, 1) << receiver.errors();
}

// What the terminal program gave us, to compare with what it gets back.
struct LineState {
    termios tio{};
    int flags = 0;
};

LineState state_of(int fd) {
    LineState s;
    tcgetattr(fd, &s.tio);
    s.flags = fcntl(fd, F_GETFL);
    return s;
}

void expect_same(const LineState& before, const LineState& after) {
    EXPECT_EQ(after.tio.c_iflag, before.tio.c_iflag);
    EXPECT_EQ(after.tio.c_oflag, before.tio.c_oflag);
    EXPECT_EQ(after.tio.c_cflag, before.tio.c_cflag);
    EXPECT_EQ(after.tio.c_lflag, before.tio.c_lflag);
    EXPECT_EQ(cfgetospeed(&after.tio), cfgetospeed(&before.tio));
    EXPECT_EQ(std::memcmp(after.tio.c_cc, before.tio.c_cc, sizeof before.tio.c_cc), 0);
    EXPECT_EQ(after.flags, before.flags);  // the blocking mode of the shared description too
}

std::string base_name(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// A terminal on standard input is the line: its rate and format as the terminal program set
// them, neither locked by us nor held exclusively (the program holds it and its lock), raw while
// we run and given back as it was.
TEST(StandardLine, TerminalIsTheLineAndIsGivenBack) {
    ScratchDir dir;
    PtyPair line;
    ASSERT_TRUE(line.ok());
    line.set_line(B38400, CS8 | CSTOPB);
    const LineState before = state_of(line.slave());
    ASSERT_TRUE(before.tio.c_lflag & ICANON);
    // The terminal program's lock on the line, with a live process in it.
    const std::string lock_dir = dir.make_dir("locks");
    const std::string lock =
        dir.write("locks/LCK.." + base_name(line.slave_name()), std::to_string(getpid()) + "\n");
    const std::string lock_text = read_whole_file(lock);

    OrvaOnStreams receiver({{"1", "R"},
                            {"ORVA_COM1=-", "ORVA_LOCK_DIR=" + lock_dir, kQuickTicks},
                            dir.path(),
                            line.slave(),
                            line.slave(),
                            dir.at("err")});
    ASSERT_TRUE(receiver.wait_for_error("Using Com1 parameters =38400N82", 10))
        << receiver.errors();
    // Raw: SYNC comes back as it went, with no echo or line editing of the terminal's.
    line.write_master({kSync});
    EXPECT_EQ(line.read_master(1, 5000), std::vector<uint8_t>{kSync});
    int exclusive = -1;
    ASSERT_EQ(ioctl(line.slave(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    EXPECT_EQ(read_whole_file(lock), lock_text);
    EXPECT_FALSE(line.slave_settings().c_lflag & ICANON);

    receiver.signal(SIGTERM);
    ASSERT_EQ(receiver.wait_exit(40), 1) << receiver.errors();
    EXPECT_NE(receiver.errors().find("ESC key pressed Break sent"), std::string::npos);
    expect_same(before, state_of(line.slave()));
    EXPECT_EQ(read_whole_file(lock), lock_text);
}

// A terminal has the rate it is set to: a rate given with the name is refused before the line
// is touched, with the reason.
TEST(StandardLine, RateForATerminalIsRefused) {
    ScratchDir dir;
    PtyPair line;
    ASSERT_TRUE(line.ok());
    const LineState before = state_of(line.slave());
    OrvaOnStreams receiver({{"1", "R"},
                            {"ORVA_COM1=-?rate=9600"},
                            dir.path(),
                            line.slave(),
                            line.slave(),
                            dir.at("err")});
    ASSERT_EQ(receiver.wait_exit(10), 3) << receiver.errors();
    EXPECT_NE(receiver.errors().find("Async Open Failed Error no 3"), std::string::npos);
    EXPECT_NE(receiver.errors().find("not rate=9600"), std::string::npos) << receiver.errors();
    EXPECT_TRUE(line.read_master(1, 100).empty());
    expect_same(before, state_of(line.slave()));
}

// Keys come from the terminal the run was started from, while the line is another; when that
// terminal is the line itself, its bytes are the peer's and only signals abort.
TEST(StandardLine, KeysComeFromTheTerminalBesideTheLine) {
    ScratchDir dir;
    PtyPair line, keys;
    ASSERT_TRUE(line.ok() && keys.ok());
    const LineState keys_before = state_of(keys.slave());
    OrvaOnStreams receiver({{"1", "R"},
                            {"ORVA_COM1=-", kQuickTicks},
                            dir.path(),
                            line.slave(),
                            line.slave(),
                            dir.at("err"),
                            keys.slave()});
    ASSERT_TRUE(receiver.wait_for_error("Using Com1 parameters =", 10)) << receiver.errors();
    // An ESC that arrives on the line is a byte from the peer.
    line.write_master({27});
    EXPECT_FALSE(receiver.wait_exit(1)) << receiver.errors();
    keys.write_master({27});
    ASSERT_EQ(receiver.wait_exit(40), 1) << receiver.errors();
    EXPECT_NE(receiver.errors().find("ESC key pressed Break sent"), std::string::npos);
    expect_same(keys_before, state_of(keys.slave()));
}

TEST(StandardLine, LineThatIsTheTerminalLeavesOnlySignals) {
    ScratchDir dir;
    PtyPair line;
    ASSERT_TRUE(line.ok());
    OrvaOnStreams receiver({{"1", "R"},
                            {"ORVA_COM1=-", kQuickTicks},
                            dir.path(),
                            line.slave(),
                            line.slave(),
                            dir.at("err"),
                            line.slave()});
    ASSERT_TRUE(receiver.wait_for_error("Using Com1 parameters =", 10)) << receiver.errors();
    line.write_master({27});
    EXPECT_FALSE(receiver.wait_exit(1)) << receiver.errors();
    receiver.signal(SIGINT);
    ASSERT_EQ(receiver.wait_exit(40), 1) << receiver.errors();
    EXPECT_NE(receiver.errors().find("ESC key pressed Break sent"), std::string::npos);
}

}  // namespace
}  // namespace orva::test
