// The real program on a pseudo-terminal: port setup, its endings and the console interrupts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/custom_rate.h"
#include "support/orva_process.h"
#include "support/pty_pair.h"
#include "support/scratch_dir.h"
#include "support/scripted_sender.h"

namespace orva {
namespace {

using test::OrvaProcess;
using Pty = test::PtyPair;

// Compared byte for byte with what the program prints, so the spelling and the leading newline
// must stay as they are here.
const char* const kBanner = "\nORVA file transfer protocal BETA ver 4.18";

// Action X needs no peer on the line: the run opens the port, shows its parameters and ends by
// itself with exit status 0.
TEST(SerialProcess, ActionXOpensThePortShowsItsParametersAndEndsNormally) {
    Pty pty;
    ASSERT_FALSE(pty.slave_name().empty());
    OrvaProcess orva;
    std::string error;
    // The first argument is the port digit and the second the action; ORVA_COM1 ties port 1 to the
    // slave end of the pty.
    ASSERT_TRUE(orva.start({"1", "X"}, {"ORVA_COM1=" + pty.slave_name()}, error)) << error;
    auto status = orva.wait_exit(20);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << orva.output() << orva.errors();
    const std::string& out = orva.output();
    // Searching backwards from position 0 makes this a prefix test: it gives 0 only when the
    // output begins with the banner and the memory line, with nothing printed before them.
    EXPECT_EQ(out.rfind(std::string(kBanner) + "\nAfter Allocate Port Stucture Free mem is ", 0),
              0u)
        << out;
    size_t parameters = out.find("\nUsing Com1 parameters =38400N81\n");
    EXPECT_NE(parameters, std::string::npos) << out;
    // The search starts at the parameters line, so the normal end has to come after it. An earlier
    // "N Normal End" would not count.
    EXPECT_NE(out.find("N Normal End", parameters), std::string::npos) << out;
}

// A rate with no B-code of its own (set through termios2, as USB adapters' tools do).
TEST(SerialProcess, ALineAtARateOfItsOwnIsUsedAtThatRate) {
    Pty pty;
    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process itself.
    int slave = open(pty.slave_name().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    bool kept = test::set_custom_rate(slave, 250000);
    // The run opens the line afresh and must read the rate back from it. The setting belongs to
    // the terminal, not to this descriptor, so it outlives the close while the master end is open.
    close(slave);
    if (!kept) GTEST_SKIP() << "this kernel's ptys do not keep a rate of their own";
    OrvaProcess orva;
    std::string error;
    ASSERT_TRUE(orva.start({"1", "X"}, {"ORVA_COM1=" + pty.slave_name()}, error)) << error;
    auto status = orva.wait_exit(20);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << orva.output();
    EXPECT_NE(orva.output().find("\nUsing Com1 parameters =250000N81\n"), std::string::npos)
        << orva.output();
}

// Port digit 2 makes the run look at ORVA_COM2. A failed open ends it with status 3, and the
// system's own reason follows the device name.
TEST(SerialProcess, MissingDeviceEndsOnTheOpenFailurePath) {
    OrvaProcess orva;
    std::string error;
    ASSERT_TRUE(orva.start({"2", "R"}, {"ORVA_COM2=/dev/orva-missing-tty"}, error)) << error;
    auto status = orva.wait_exit(20);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 3);
    const std::string& out = orva.output();
    EXPECT_NE(out.find("\nAsync Open Failed Error no 3"
                       "\nCOM2: cannot open /dev/orva-missing-tty: No such file or directory\n"),
              std::string::npos)
        << out;
    // The parameters are known only once the port is open, so this line must not appear after a
    // failed open.
    EXPECT_EQ(out.find("Using Com"), std::string::npos) << out;
}

TEST(SerialProcess, UnknownPortOptionIsAnOpenFailure) {
    Pty pty;
    OrvaProcess orva;
    std::string error;
    // Options follow the device name after a question mark. The pty itself exists, so the failure
    // can come only from the unknown word.
    ASSERT_TRUE(orva.start({"1", "X"}, {"ORVA_COM1=" + pty.slave_name() + "?fast"}, error))
        << error;
    auto status = orva.wait_exit(20);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 3);
    EXPECT_NE(orva.output().find("unknown option \"fast\""), std::string::npos) << orva.output();
}

// The digit is refused after the buffers are allocated and before any device is opened: no
// ORVA_COM variable is given here, and status 1 differs from the 3 of a failed open.
TEST(SerialProcess, PortDigitFiveEndsWithCode2) {
    OrvaProcess orva;
    std::string error;
    ASSERT_TRUE(orva.start({"5", "S", "x"}, {}, error)) << error;
    auto status = orva.wait_exit(20);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    const std::string& out = orva.output();
    size_t free_mem = out.find("\nAfter Allocate Port Stucture Free mem is ");
    ASSERT_NE(free_mem, std::string::npos) << out;
    EXPECT_NE(out.find("Com port must be 1 2 3 4(standard types)", free_mem), std::string::npos)
        << out;
}

TEST(SerialProcess, PortHeldByAnotherProgramFailsToOpen) {
    Pty pty;
    int held = open(pty.slave_name().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    // An flock belongs to this open of the device, so the run's own open of the same pty conflicts
    // with it. The descriptor must stay open until the run has ended, because closing it drops the
    // lock.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);  // as a running copy of orva holds it
    OrvaProcess orva;
    std::string error;
    ASSERT_TRUE(orva.start({"1", "X"}, {"ORVA_COM1=" + pty.slave_name()}, error)) << error;
    auto status = orva.wait_exit(20);
    close(held);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 3);
    EXPECT_NE(orva.output().find("\nAsync Open Failed Error no 3\nCOM1: cannot use " +
                                 pty.slave_name() + ": in use by another program\n"),
              std::string::npos)
        << orva.output();
}

// ESC on the run's stdin for 0, else that console signal.
void esc_or_signal(OrvaProcess& orva, int signal) {
    // No real signal has the number 0, which leaves it free to mean ESC. The caller keeps its -1
    // case, the normal end, away from here.
    if (signal)
        orva.send_signal(signal);
    else
        orva.write_stdin("\x1b");
}

// The PID is right-aligned in ten columns and followed by a newline, 11 characters in all: 1234
// becomes six spaces, "1234" and the newline. The tests compare whole lock files with this text,
// so the padding counts.
std::string ascii_lock(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// Keeps only what follows the last slash: "/dev/pts/5" gives "LCK..5". Without a slash, rfind
// returns npos, adding 1 wraps to 0, and the whole name is used.
std::string lock_name(const std::string& device) {
    return "LCK.." + device.substr(device.rfind('/') + 1);
}

TEST(SerialProcess, PortLockedByALiveProgramFailsToOpenNamingIt) {
    Pty pty;
    test::ScratchDir locks;
    // The test's own PID is certain to belong to a live process for as long as the run looks at
    // it.
    std::string lock = locks.write(lock_name(pty.slave_name()), ascii_lock(getpid()));
    OrvaProcess orva;
    std::string error;
    ASSERT_TRUE(orva.start(
        {"1", "X"}, {"ORVA_COM1=" + pty.slave_name(), "ORVA_LOCK_DIR=" + locks.path()}, error))
        << error;
    auto status = orva.wait_exit(20);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 3);
    EXPECT_NE(
        orva.output().find("\nAsync Open Failed Error no 3\nCOM1: cannot use " + pty.slave_name() +
                           ": locked by process " + std::to_string(getpid()) + " (" + lock + ")\n"),
        std::string::npos)
        << orva.output();
    EXPECT_EQ(test::read_whole_file(lock), ascii_lock(getpid()));  // not ours to remove
}

// The run's own lock holds its PID while the line is open, and is gone however the run ends:
// a normal end, ESC, or a console signal (which the program turns into ESC).
TEST(SerialProcess, TheRunsLockIsThereWhileOpenAndGoneAtEveryEnding) {
    // -1 is the normal end through action X, 0 is ESC, and the rest are signals sent to a waiting
    // receiver.
    for (int signal : {-1, 0, SIGINT, SIGTERM}) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        Pty pty;
        test::ScratchDir locks;
        std::string lock = locks.at(lock_name(pty.slave_name()));
        // A lock left by a program that has ended is taken over.
        pid_t gone = fork();
        // _exit leaves the child at once, without running the test program's exit handlers or
        // flushing its copied output buffers a second time.
        if (gone == 0) _exit(0);
        // Reaping the child matters: until then it is a zombie whose PID still exists, and the
        // lock would not look abandoned.
        waitpid(gone, nullptr, 0);
        locks.write(lock_name(pty.slave_name()), ascii_lock(gone));
        OrvaProcess orva;
        std::string error;
        ASSERT_TRUE(orva.start({"1", signal < 0 ? "X" : "R"},
                               {"ORVA_COM1=" + pty.slave_name(), "ORVA_LOCK_DIR=" + locks.path(),
                                "ORVA_TICK_SCALE=50"},
                               error))
            << error;
        // An X run may be over before the test could look at its lock, so the lock's content is
        // checked only for the receivers, which wait. The parameters line shows that the port is
        // open by then.
        if (signal >= 0) {
            ASSERT_TRUE(orva.wait_for_output("Using Com1 parameters =", 20))
                << orva.output() << orva.errors();
            EXPECT_EQ(test::read_whole_file(lock), ascii_lock(orva.pid()));
            esc_or_signal(orva, signal);
        }
        auto status = orva.wait_exit(30);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, signal < 0 ? 0 : 1) << orva.output();
        EXPECT_FALSE(std::filesystem::exists(lock));
        // Stricter than the check before it: no other file, such as a temporary one, may be left
        // beside the lock either.
        EXPECT_TRUE(std::filesystem::is_empty(locks.path()));
    }
}

// Reads from the far end until `byte` shows up (bounded).
bool far_end_sees(int master, uint8_t byte, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        pollfd fd{master, POLLIN, 0};
        // Waiting in slices of 50 ms brings the loop back to its deadline even when nothing
        // arrives. A timeout and an interrupted poll both just go round again.
        if (poll(&fd, 1, 50) <= 0) continue;
        uint8_t buffer[256];
        ssize_t n = read(master, buffer, sizeof buffer);
        // A failed read returns -1 and the loop body does not run. What follows the wanted byte in
        // the same read is thrown away, so callers can use this only to wait, not to collect data.
        for (ssize_t i = 0; i < n; ++i)
            if (buffer[i] == byte) return true;
    }
    return false;
}

// A run waiting on the line (a sender for the answer to its SYNC, a receiver for a sender):
// ESC on stdin, or a console signal, ends it with code 43 through the ending, which puts the
// line back as the run found it.
TEST(SerialProcess, EscOrConsoleSignalEndsAWaitingRunAndRestoresTheLine) {
    test::ScratchDir dir;
    dir.write("f.txt", "some data\n");
    for (const char* action : {"S", "R"}) {
        for (int signal : {0, SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(action) + " signal " + std::to_string(signal));
            Pty pty;
            // Taken before the run starts, as the settings it has to put back.
            termios before = pty.slave_settings();
            OrvaProcess orva;
            std::string error;
            std::vector<std::string> args{"1", action};
            // ORVA_DRIVE_X maps drive X to the scratch directory, where the upper-case F.TXT has
            // to find the file written as f.txt.
            if (*action == 'S') args.push_back("X:F.TXT");
            ASSERT_TRUE(orva.start(args,
                                   {"ORVA_COM1=" + pty.slave_name(), "ORVA_DRIVE_X=" + dir.path(),
                                    "ORVA_TICK_SCALE=50"},
                                   error))
                << error;
            if (*action == 'S') {
                // 0x12 is the sender's SYNC, so its arrival proves that the run is past its setup
                // and waiting for an answer.
                ASSERT_TRUE(far_end_sees(pty.master(), 0x12, 20)) << orva.output() << orva.errors();
            } else {
                ASSERT_TRUE(orva.wait_for_output("Using Com1 parameters =38400N81\n", 20))
                    << orva.output() << orva.errors();
                // A receiver gives no such byte to watch for; still running 0.3 s after the
                // parameters line is taken as waiting.
                ASSERT_FALSE(orva.wait_exit(0.3).has_value()) << orva.output();
            }
            termios during = pty.slave_settings();
            EXPECT_FALSE(during.c_lflag & ICANON);  // the run has the line in raw mode
            esc_or_signal(orva, signal);
            auto status = orva.wait_exit(30);
            ASSERT_TRUE(status.has_value());
            EXPECT_EQ(*status, 1);
            EXPECT_NE(orva.output().find("ESC key pressed Break sent"), std::string::npos)
                << orva.output();
            termios after = pty.slave_settings();
            EXPECT_EQ(after.c_lflag, before.c_lflag);
            EXPECT_EQ(after.c_iflag, before.c_iflag);
            EXPECT_EQ(after.c_cflag, before.c_cflag);
        }
    }
}

// Arrow, function and Alt keys send ESC and more; only an ESC on its own aborts the transfer.
TEST(SerialProcess, KeySequencesDuringAWaitDoNotAbortButALoneEscDoes) {
    test::ScratchDir dir;
    dir.write("f.txt", "some data\n");
    Pty pty;
    OrvaProcess orva;
    std::string error;
    ASSERT_TRUE(orva.start(
        {"1", "S", "X:F.TXT"},
        {"ORVA_COM1=" + pty.slave_name(), "ORVA_DRIVE_X=" + dir.path(), "ORVA_TICK_SCALE=10"},
        error))
        << error;
    ASSERT_TRUE(far_end_sees(pty.master(), 0x12, 20)) << orva.output() << orva.errors();
    // In order: an arrow key, two keys in one write, a function key, Alt with a letter, and a
    // plain letter.
    for (const char* keys : {"\x1b[A", "\x1b[B\x1b[15~", "\x1bOP", "\x1bx", "q"}) {
        orva.write_stdin(keys);
        ASSERT_FALSE(orva.wait_exit(0.15).has_value()) << "ended by " << keys << orva.output();
    }
    // A further second catches an abort that comes late, after the short waits between the keys.
    EXPECT_FALSE(orva.wait_exit(1.0).has_value()) << orva.output();
    EXPECT_EQ(orva.output().find("ESC key pressed"), std::string::npos) << orva.output();
    // The lone ESC also proves that the run was still reading its keys, so the silence before it
    // was not for want of input.
    orva.write_stdin("\x1b");
    auto status = orva.wait_exit(30);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(orva.output().find("ESC key pressed Break sent"), std::string::npos) << orva.output();
}

// User plus system CPU seconds a process has used so far, from /proc.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses and may hold spaces, so splitting starts
    // after the last ')', at field 3. Fields 14 and 15 are user and system time in clock ticks: at
    // 100 ticks a second, 5 ticks give 0.05 s. The process must still exist, or the text is empty
    // and substr throws.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(SerialProcess, AWaitingReceiverUsesAlmostNoCpu) {
    Pty pty;
    OrvaProcess orva;
    std::string error;
    ASSERT_TRUE(orva.start({"1", "R"}, {"ORVA_COM1=" + pty.slave_name()}, error)) << error;
    ASSERT_TRUE(orva.wait_for_output("Using Com1 parameters", 20)) << orva.output();
    // Measured from here so that the cost of starting up and opening the port is left out.
    double start = cpu_seconds(orva.pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double used = cpu_seconds(orva.pid()) - start;
    // A run that had ended would use no CPU either, so it must still be alive for the figure to
    // mean anything.
    EXPECT_FALSE(orva.wait_exit(0).has_value()) << orva.output();
    // The limit is 5% of one processor, 0.15 s over the 3 s.
    EXPECT_LT(used, 0.05 * 3) << used << " s of CPU in 3 s";
    std::printf("waiting receiver: %.3f s CPU in 3 s\n", used);
}  // the runner kills it: its ending at the real tick rate would take 20 s

// A sender killed mid-file on a pty link: no carrier drops, the line just falls silent after
// a few bytes that came below the receiver's chunk. The receiver's stall minute runs from the
// last of them, and its ending (the break, 21 tries for a request that never comes) keeps the
// whole run within about 90 s of it. At a tenth of the ticks: within 9 s.
TEST(SerialProcess, AReceiverWhoseSenderWasKilledMidFileEndsWithinNinetySeconds) {
    constexpr double kScale = 10;
    test::ScratchDir dir;
    Pty pty;
    OrvaProcess orva;
    std::string error;
    ASSERT_TRUE(orva.start({"1B1", "R", dir.path() + "/"},
                           {"ORVA_COM1=" + pty.slave_name(), "ORVA_TICK_SCALE=10"}, error))
        << error;
    ASSERT_TRUE(orva.wait_for_output("Waiting for header", 20)) << orva.output();
    const auto header = test::header_for("KILLED", ".BIN", 3 * 1024, 1);
    pty.write_master({0x12});  // SYNC
    ASSERT_TRUE(far_end_sees(pty.master(), 0x12, 5)) << orva.output();
    pty.write_master(std::vector<uint8_t>(header.begin(), header.end()));
    ASSERT_TRUE(far_end_sees(pty.master(), 0x15, 5)) << orva.output();  // GO
    const auto data = test::pattern_bytes(1024 + 100);
    pty.write_master(std::vector<uint8_t>(data.begin(), data.begin() + 1024));
    // The rest comes once the receiver waits for its second block, and is too little to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pty.write_master(std::vector<uint8_t>(data.begin() + 1024, data.end()));
    const auto last_byte = std::chrono::steady_clock::now();
    const auto status = orva.wait_exit(30);
    const double scaled =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - last_byte).count() *
        kScale;
    ASSERT_TRUE(status.has_value()) << orva.output();
    EXPECT_EQ(*status, 1) << orva.output();
    EXPECT_NE(orva.output().find("Timed out"), std::string::npos) << orva.output();
    EXPECT_GE(scaled, 60.0) << orva.output();
    EXPECT_LE(scaled, 90.0) << orva.output();
    std::printf("[ measured ] %.1f s (at the real tick rate) from the last byte to the end\n",
                scaled);
}

}  // namespace
}  // namespace orva
