// UUCP lock files: a live holder keeps us off, a dead one's lock is taken over, ours is there
// while the line is open and gone after.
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
#include "platform/uucp_lock.h"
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
        {"      4321\n", 4321},          // ten characters right-aligned and a line end
        {"4321\n", 4321},                // left-aligned
        {"4321", 4321},                  // no line end
        {binary_lock(4321), 4321},       // four bytes in the machine's order
        {binary_lock(49), 49},           // "1\0\0\0": binary, though it starts with a digit
        {"", std::nullopt},              // empty
        {"    \n", std::nullopt},        // no digits
        {"12ab\n", std::nullopt},        // not a number
        {"         0\n", std::nullopt},  // no process is 0
        {binary_lock(-5), std::nullopt},
        {"99999999999999999999\n", std::nullopt},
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

TEST(UucpLock, ALiveHolderIsRefusedByPidInEitherForm) {
    pid_t live = getppid();  // the process that started this test, alive while it runs
    for (const std::string& contents : {ascii_lock(live), binary_lock(live)}) {
        ScratchDir dir;
        dir.write("LCK..ttyS9", contents);
        std::string error;
        EXPECT_FALSE(UucpLock::acquire(dir.path(), "/dev/ttyS9", error));
        EXPECT_EQ(error, "cannot use /dev/ttyS9: locked by process " + std::to_string(live) + " (" +
                             dir.at("LCK..ttyS9") + ")");
        EXPECT_EQ(read_whole_file(dir.at("LCK..ttyS9")), contents);  // left as it was
    }
}

TEST(UucpLock, AStaleLockIsTakenOver) {
    const std::string stale[] = {ascii_lock(dead_pid()), binary_lock(dead_pid()), "garbage\n"};
    for (const auto& contents : stale) {
        ScratchDir dir;
        dir.write("LCK..ttyS9", contents);
        std::string error;
        auto lock = UucpLock::acquire(dir.path(), "/dev/ttyS9", error);
        ASSERT_TRUE(lock) << error;
        EXPECT_EQ(read_whole_file(dir.at("LCK..ttyS9")), ascii_lock(getpid()));
    }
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
