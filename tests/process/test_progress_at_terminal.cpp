// A real sender whose console is a terminal, over a real orva-nullmodem at 115200 bit/s: its
// running line shows how far, how fast and how long, within the terminal's width, and leaves
// nothing behind when the completion line replaces it. ORVA_PROGRESS=0 gives a pipe's bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "protocol/crc32.h"
#include "support/process.h"
#include "support/pty_pair.h"
#include "support/terminal_screen.h"
#include "support/transfer_link.h"

namespace orva {
namespace {

using test::TerminalScreen;
using test::TransferLink;

constexpr uint16_t kColumns = 100;
constexpr size_t kFileSize = 40000;  // about 3.5 s at 11520 chars/s

std::string random_bytes(size_t n) {
    std::mt19937 gen(26);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
    return bytes;
}

// orva with its standard output (the console) on a pty slave of kColumns columns that passes
// bytes as written, standard input a pipe that stays open, standard error a pipe.
class OrvaOnTerminal {
  public:
    OrvaOnTerminal(const std::vector<std::string>& args, std::vector<std::string> env,
                   const std::string& cwd) {
        if (!pty_.ok()) return;
        termios modes = pty_.slave_settings();
        modes.c_oflag &= ~OPOST;  // what the program writes, byte for byte
        ::tcsetattr(pty_.slave(), TCSANOW, &modes);
        winsize size{};
        size.ws_col = kColumns;
        size.ws_row = 24;
        ::ioctl(pty_.master(), TIOCSWINSZ, &size);
        if (const char* lock = std::getenv("ORVA_LOCK_DIR"))
            env.push_back(std::string("ORVA_LOCK_DIR=") + lock);
        env.push_back("PATH=/usr/bin:/bin");
        env.push_back("TERM=xterm");
        int in[2];
        int err[2];
        if (::pipe(in) != 0 || ::pipe(err) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::dup2(in[0], 0);
            ::dup2(pty_.slave(), 1);
            ::dup2(err[1], 2);
            ::close(pty_.master());
            std::vector<char*> argv = {const_cast<char*>(test::kOrvaBinary)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            ::execve(test::kOrvaBinary, argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(err[1]);
        stdin_ = in[1];
        stderr_ = err[0];
        pty_.close_slave();
    }
    ~OrvaOnTerminal() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) ::close(stdin_);
        if (stderr_ >= 0) ::close(stderr_);
    }

    bool started() const { return pid_ > 0; }
    // Reads the terminal until the program has ended (bounded); its exit status.
    std::optional<int> wait_exit(double seconds) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            pollfd fd{pty_.master(), POLLIN, 0};
            if (::poll(&fd, 1, 50) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(pty_.master(), buffer, sizeof buffer);
                if (n > 0) output.append(buffer, static_cast<size_t>(n));
            }
            int status = 0;
            if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (status_ && !(fd.revents & POLLIN)) break;
        }
        return status_;
    }

    std::string output;

  private:
    test::PtyPair pty_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stderr_ = -1;
    std::optional<int> status_;
};

// The parts of a console that differ from run to run: the free memory, a file's time and rate.
std::string without_times(const std::string& console) {
    static const std::regex memory("Free mem is [0-9]+");
    static const std::regex times("time +[0-9.]+ cps +[0-9]+");
    return std::regex_replace(std::regex_replace(console, memory, "Free mem is M"), times,
                              "time T cps C");
}

class ProgressAtTerminal : public ::testing::Test {
  protected:
    // One file from a sender at a terminal (with `env`), or with a pipe for its console; the
    // sender's console. The receiver's console (a pipe) is kept in `receiver_console`.
    std::string send_one(bool terminal, const std::vector<std::string>& env = {}) {
        TransferLink link;
        std::string error;
        EXPECT_TRUE(link.start_cable({"--rate", "115200", "--timeout", "120"}, error)) << error;
        const std::string in = link.dir.make_dir("in");
        link.dir.write("DATA.BIN", random_bytes(kFileSize));
        EXPECT_TRUE(link.start_receiver("B1", {in + "/"}, error)) << error;
        std::string console;
        if (terminal) {
            std::vector<std::string> all = {"ORVA_COM1=" + link.port_name(0)};
            all.insert(all.end(), env.begin(), env.end());
            OrvaOnTerminal sender({"1B1", "S", "DATA.BIN"}, all, link.dir.path());
            EXPECT_TRUE(sender.started());
            EXPECT_EQ(sender.wait_exit(60), 0) << sender.output;
            console = sender.output;
        } else {
            EXPECT_TRUE(link.start_sender("B1", {"DATA.BIN"}, error)) << error;
            link.sender_status = link.sender.wait_exit(60);
            EXPECT_EQ(link.sender_status, 0) << link.sender.output();
            console = link.sender.output();
        }
        link.receiver_status = link.receiver.wait_exit(30);
        EXPECT_EQ(link.receiver_status, 0) << link.receiver.output();
        receiver_console = link.receiver.output();
        received_in = in;
        EXPECT_EQ(test::read_whole_file(in + "/DATA.BIN"), random_bytes(kFileSize));
        return console;
    }
    std::string receiver_console;
    std::string received_in;  // the receiver's directory
};

TEST_F(ProgressAtTerminal, TheRunningLineShowsTheFiguresAndTheCompletionLineErasesIt) {
    const std::string console = send_one(true);
    const size_t completed = console.find("\r\x1b[KCompleted bytes sent 40000 ");
    ASSERT_NE(completed, std::string::npos) << console;
    const TerminalScreen running(std::string_view(console).substr(0, completed));
    EXPECT_EQ(running.unknown, "");
    EXPECT_LT(running.widest, kColumns) << "the line would wrap";
    const std::string line = running.row(running.cursor_row());
    const std::regex figures(
        "   40 blocks of 40 read from file   [0-9]{2}%  [0-9.]+ of 39\\.0 KiB  "
        "[0-9.]+ (KiB|B)/s  0:0[0-9] elapsed  0:0[0-9] left");
    EXPECT_TRUE(std::regex_match(line, figures)) << "[" << line << "]";
    // The line's rate at most: 11520 chars/s is 11.2 KiB/s.
    std::smatch rate;
    if (std::regex_search(line, rate, std::regex("([0-9.]+) KiB/s"))) {
        EXPECT_LE(std::stod(rate[1]), 11.25) << line;
    }
    // Drawn a few times a second over the seconds the file takes, not at each of its 40 blocks.
    size_t draws = 0;
    for (size_t at = console.find("\x1b[K"); at < completed; at = console.find("\x1b[K", at + 1))
        ++draws;
    EXPECT_GE(draws, 5u) << console;
    EXPECT_LE(draws, 25u) << console;

    const TerminalScreen all(console);
    bool completion_seen = false;
    for (size_t row = 0; row <= all.cursor_row(); ++row) {
        const std::string text = all.row(row);
        if (!text.starts_with("Completed bytes sent 40000 ")) continue;
        completion_seen = true;
        EXPECT_TRUE(std::regex_match(text, std::regex("Completed bytes sent 40000 time +[0-9.]+ "
                                                      "cps +[0-9]+")))
            << "[" << text << "]";
    }
    EXPECT_TRUE(completion_seen) << console;
}

// ORVA_PROGRESS=0 at a terminal: what a pipe gets, to the byte but for the times measured.
TEST_F(ProgressAtTerminal, ProgressOffGivesExactlyThePipesBytes) {
    const std::string at_terminal = send_one(true, {"ORVA_PROGRESS=0"});
    const std::string on_pipe = send_one(false);
    EXPECT_EQ(at_terminal.find('\x1b'), std::string::npos) << at_terminal;
    EXPECT_NE(on_pipe.find("Completed bytes sent 40000 "), std::string::npos) << on_pipe;
    EXPECT_EQ(without_times(at_terminal), without_times(on_pipe));
}

// With both consoles on pipes, each is the fixed texts alone, to the byte but for the free
// memory and the times measured.
TEST_F(ProgressAtTerminal, OnPipesBothConsolesAreTheFixedTextsAlone) {
    const std::string sender = send_one(false);
    const std::string banner =
        "\nORVA file transfer protocal BETA ver 4.18\n"
        "After Allocate Port Stucture Free mem is M\n";
    std::string sent = banner +
                       "Using Com1 parameters =115200N81\nNo files = 1\n"
                       "\rSending DATA.BIN 1 of 1 \nSize 40000 Est.time 0.050 SB=  3072\n"
                       "\r    0 blocks of 40 read from file \r";
    char text[64];
    for (unsigned block = 1; block <= 40; ++block) {
        std::snprintf(text, sizeof text, "%5u\r", block);
        sent += text;
    }
    sent += "\rCompleted bytes sent 40000 time T cps C \n\nSending end     N Normal End\n";
    EXPECT_EQ(without_times(sender), sent);

    std::string path = received_in + "/DATA.BIN";
    for (char& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string read = banner + "Using Com2 parameters =115200N81\nWaiting for header  \rGo" +
                       std::string(38, ' ') + "\rReading " + path +
                       " 1 of 1 \nSize 40000 Est.time 0.050 RS:  3072 SD:0\n"
                       "    0                blocks of 40 read from file   ";
    const std::string data = random_bytes(kFileSize);
    for (unsigned block = 0; block < 40; ++block) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(data.data()) + block * 1024;
        const size_t n = std::min<size_t>(1024, kFileSize - block * 1024);
        std::snprintf(text, sizeof text, " CRC=%08lX\r%5u",
                      static_cast<unsigned long>(crc32_block(bytes, n)), block + 1);
        read += text;
    }
    read += "\rCompleted bytes read 40000 time T cps C     \nWaiting for header  N Normal End\n";
    EXPECT_EQ(without_times(receiver_console), read);
}

}  // namespace
}  // namespace orva
