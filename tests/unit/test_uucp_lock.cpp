// UUCP lock files: a live holder keeps us off, a dead one's lock is taken over, ours is there
// while the line is open and gone after.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "line/serial_port.h"
#include "platform/linux/uucp_lock.h"
#include "support/pty_pair.h"
#include "support/scratch_dir.h"

namespace orva {
namespace {

using test::read_whole_file;
using test::ScratchDir;

// A PID that no process has now: a child that has ended and been reaped.
pid_t dead_pid() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

std::string ascii_lock(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

std::string binary_lock(pid_t pid) {
    int32_t value = pid;
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

struct ParseCase {
    std::string contents;
    std::optional<pid_t> pid;
};

TEST(UucpLock, ReadsThePidInTheFormsProgramsWrite) {
    const ParseCase cases[] = {
        {"      4321\n", 4321},            // ten characters right-aligned and a line end
        {"4321\n", 4321},                  // left-aligned
        {"4321", 4321},                    // no line end
        {"      4321\r\n", 4321},          // a DOS line end
        {"      4321 term root\n", 4321},  // the program and user after the PID
        {"\t 4321\n", 4321},               // blanks of either kind before it
        {"4321\n0000\n", 4321},            // only the first number counts
        {"12ab\n", 12},                    // the number ends at the first non-digit
        {binary_lock(4321), 4321},         // four bytes in the machine's order
        {binary_lock(49), 49},             // "1\0\0\0": binary, though it starts with a digit
        {"", std::nullopt},                // empty
        {"    \n", std::nullopt},          // no digits
        {"term 4321\n", std::nullopt},     // words before the number: not a lock we know
        {"-4321\n", std::nullopt},
        {"         0\n", std::nullopt},  // no process is 0
        {binary_lock(-5), std::nullopt},
        {"99999999999999999999\n", std::nullopt},
        {"2147483648\n", std::nullopt},  // one past the largest PID there can be
    };
    for (const auto& c : cases) EXPECT_EQ(parse_uucp_lock(c.contents), c.pid) << c.contents;
}

TEST(UucpLock, NamesTheLockAfterTheDevicesLastPathPart) {
    EXPECT_EQ(uucp_lock_name("/dev/no-such-ttyS0"), "LCK..no-such-ttyS0");
    EXPECT_EQ(uucp_lock_name("/dev/pts/no-such-7"), "LCK..no-such-7");
    // A link names the device it points to, so that programs using either name meet.
    ScratchDir dir;
    std::string target = dir.write("ttyUSB9", "");
    ASSERT_EQ(symlink(target.c_str(), dir.at("modem").c_str()), 0);
    EXPECT_EQ(uucp_lock_name(dir.at("modem")), "LCK..ttyUSB9");
}

TEST(UucpLock, OurLockHoldsOurPidWhileHeldAndGoesWithIt) {
    ScratchDir dir;
    std::string error;
    auto lock = UucpLock::acquire(dir.path(), "/dev/ttyS9", error);
    ASSERT_TRUE(lock) << error;
    EXPECT_EQ(lock->path(), dir.at("LCK..ttyS9"));
    EXPECT_EQ(read_whole_file(dir.at("LCK..ttyS9")), ascii_lock(getpid()));
    struct stat info;
    ASSERT_EQ(stat(dir.at("LCK..ttyS9").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    lock.reset();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // no lock and no file it was made from
}

std::string text_lock(const char* format, pid_t pid) {
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<int>(pid));
    return text;
}

std::string refusal(const std::string& dir, pid_t pid) {
    return "cannot use /dev/ttyS9: locked by process " + std::to_string(pid) + " (" + dir +
           "/LCK..ttyS9)";
}

// A lock as another program left it: a live holder keeps it and us off the line; anything else
// is stale, and ours takes its place.
TEST(UucpLock, ALiveHolderIsRefusedAndAStaleLockTakenOver) {
    const pid_t live = getppid();  // the process that started this test, alive while it runs
    const pid_t dead = dead_pid();
    struct Case {
        std::string contents;
        bool in_use;
    };
    const Case cases[] = {
        {ascii_lock(live), true},
        {text_lock("%10d term root\n", live), true},
        {text_lock("%10d\r\n", live), true},
        {text_lock("   %d\n", live), true},
        {text_lock("%d", live), true},
        {binary_lock(live), true},
        {ascii_lock(dead), false},
        {text_lock("%10d term root\n", dead), false},
        {text_lock("%10d\r\n", dead), false},
        {binary_lock(dead), false},
        {"garbage\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        ScratchDir dir;
        dir.write("LCK..ttyS9", c.contents);
        std::string error;
        auto lock = UucpLock::acquire(dir.path(), "/dev/ttyS9", error);
        if (c.in_use) {
            EXPECT_FALSE(lock);
            EXPECT_EQ(error, refusal(dir.path(), live));
            EXPECT_EQ(read_whole_file(dir.at("LCK..ttyS9")), c.contents);  // left as it was
        } else {
            ASSERT_TRUE(lock) << error;
            EXPECT_EQ(lock->path(), dir.at("LCK..ttyS9"));
            EXPECT_EQ(read_whole_file(dir.at("LCK..ttyS9")), ascii_lock(getpid()));
        }
    }
}

// A lock that is a link is read through: the PID is in the file it points to. A stale one loses
// the link, never the file behind it.
TEST(UucpLock, ALinkedLockIsReadThroughItsLink) {
    for (bool live : {true, false}) {
        SCOPED_TRACE(live ? "live" : "dead");
        ScratchDir dir;
        pid_t pid = live ? getppid() : dead_pid();
        std::string target = dir.write("elsewhere/LCK..ttyS9", text_lock("%10d term root\n", pid));
        ASSERT_EQ(symlink(target.c_str(), dir.at("LCK..ttyS9").c_str()), 0);
        std::string error;
        auto lock = UucpLock::acquire(dir.path(), "/dev/ttyS9", error);
        if (live) {
            EXPECT_FALSE(lock);
            EXPECT_EQ(error, refusal(dir.path(), pid));
            struct stat info;
            ASSERT_EQ(lstat(dir.at("LCK..ttyS9").c_str(), &info), 0);
            EXPECT_TRUE(S_ISLNK(info.st_mode));
        } else {
            ASSERT_TRUE(lock) << error;
            EXPECT_EQ(read_whole_file(dir.at("LCK..ttyS9")), ascii_lock(getpid()));
        }
        EXPECT_EQ(read_whole_file(target), text_lock("%10d term root\n", pid));
    }
}

std::string unreadable(const std::string& dir, const std::string& why) {
    return "cannot use /dev/ttyS9: cannot read its lock " + dir + "/LCK..ttyS9: " + why;
}

// A lock we cannot read may be a live holder's: it is left alone and the line refused. A lock
// that reads as nothing at all (a link to nothing, a directory) is one we cannot read too.
TEST(UucpLock, ALockThatCannotBeReadIsLeftAndTheLineRefused) {
    struct Case {
        const char* what;
        void (*make)(const ScratchDir& dir);
        const char* why;
    };
    const Case cases[] = {
        {"a link to nothing",
         [](const ScratchDir& dir) {
             ASSERT_EQ(symlink(dir.at("gone").c_str(), dir.at("LCK..ttyS9").c_str()), 0);
         },
         "No such file or directory"},
        {"a directory", [](const ScratchDir& dir) { dir.make_dir("LCK..ttyS9"); },
         "not a regular file"},
        {"a FIFO",
         [](const ScratchDir& dir) { ASSERT_EQ(mkfifo(dir.at("LCK..ttyS9").c_str(), 0644), 0); },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        c.make(dir);
        std::string error;
        EXPECT_FALSE(UucpLock::acquire(dir.path(), "/dev/ttyS9", error));
        EXPECT_EQ(error, unreadable(dir.path(), c.why));
        EXPECT_TRUE(exists(dir.at("LCK..ttyS9")));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
            << "our own candidate file is not left behind";
    }
}

// Permission bits do not stop root, so as root the lock is tried from a child that has become
// nobody; otherwise the lock's bits are simply taken away.
TEST(UucpLock, ALockWeMayNotReadIsLeftAndTheLineRefused) {
    ScratchDir dir;
    std::string contents = ascii_lock(getppid());
    std::string lock_path = dir.write("LCK..ttyS9", contents);
    ASSERT_EQ(chmod(lock_path.c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // nobody may look inside, and write there
    std::string outcome;
    if (geteuid() != 0) {
        std::string error;
        auto lock = UucpLock::acquire(dir.path(), "/dev/ttyS9", error);
        outcome = lock ? "locked" : error;
    } else {
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            std::string text = "could not become nobody";
            if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
                std::string error;
                auto lock = UucpLock::acquire(dir.path(), "/dev/ttyS9", error);
                text = lock ? "locked" : error;
            }
            ssize_t ignored = ::write(pipe_fds[1], text.data(), text.size());
            (void)ignored;
            _exit(0);
        }
        ::close(pipe_fds[1]);
        char buffer[512];
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) outcome.append(buffer, n);
        ::close(pipe_fds[0]);
        waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(outcome, unreadable(dir.path(), "Permission denied"));
    ASSERT_EQ(chmod(lock_path.c_str(), 0644), 0);
    EXPECT_EQ(read_whole_file(lock_path), contents);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(UucpLock, NoLockDirectoryOrOneWeMayNotWriteMeansNoLock) {
    std::string error;
    auto none = UucpLock::acquire("/nonexistent-lock-dir", "/dev/ttyS9", error);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->path().empty());
    // Nobody, root included, creates files in /proc.
    auto unwritable = UucpLock::acquire("/proc", "/dev/ttyS9", error);
    ASSERT_TRUE(unwritable) << error;
    EXPECT_TRUE(unwritable->path().empty());
    EXPECT_TRUE(error.empty());
}

TEST(UucpLock, TheDirectoryComesFromTheEnvironmentWhenSet) {
    const char* saved = std::getenv("ORVA_LOCK_DIR");
    std::string keep = saved ? saved : "";
    setenv("ORVA_LOCK_DIR", "/somewhere/locks", 1);
    EXPECT_EQ(uucp_lock_dir(), "/somewhere/locks");
    unsetenv("ORVA_LOCK_DIR");
    std::string system = uucp_lock_dir();
    EXPECT_TRUE(system == "/var/lock" || system == "/run/lock" || system.empty()) << system;
    if (saved) setenv("ORVA_LOCK_DIR", keep.c_str(), 1);
}

// Through the port: the termios line takes the lock when opened and drops it when closed.
TEST(UucpLock, ATermiosPortHoldsItsLockWhileOpen) {
    ScratchDir dir;
    const char* saved = std::getenv("ORVA_LOCK_DIR");
    std::string keep = saved ? saved : "";
    setenv("ORVA_LOCK_DIR", dir.path().c_str(), 1);
    test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const std::string name = pty.slave_name();
    std::string lock_path = dir.path() + "/" + uucp_lock_name(name);
    {
        SerialPort port;
        port.device_name = name;
        ASSERT_EQ(port_alloc_buffers(port, 500, 500), 1);
        ASSERT_EQ(port_open(port), 0) << port.open_error;
        EXPECT_EQ(read_whole_file(lock_path), ascii_lock(getpid()));
        port_close(port);
        EXPECT_FALSE(exists(lock_path));
    }
    {
        // Held by a live process: the port is refused before the device is touched.
        dir.write(uucp_lock_name(name), ascii_lock(getppid()));
        SerialPort port;
        port.device_name = name;
        ASSERT_EQ(port_alloc_buffers(port, 500, 500), 1);
        EXPECT_NE(port_open(port), 0);
        EXPECT_NE(port.open_error.find("locked by process " + std::to_string(getppid())),
                  std::string::npos)
            << port.open_error;
        EXPECT_EQ(read_whole_file(lock_path), ascii_lock(getppid()));
    }
    if (saved)
        setenv("ORVA_LOCK_DIR", keep.c_str(), 1);
    else
        unsetenv("ORVA_LOCK_DIR");
}

}  // namespace
}  // namespace orva
