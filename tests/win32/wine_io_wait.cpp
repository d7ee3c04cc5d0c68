// The Windows I/O wait, run under Wine: what the port engine's thread and the program's waits
// rely on.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/io_wait.h"
#include "platform/win32/wait_handle.h"

namespace orva {
namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct Rig {
    std::string error;
    std::unique_ptr<IoWaiter> waiter = make_io_waiter(error);
    std::unique_ptr<Wakeup> wakeup = make_wakeup(error);
};

TEST(Win32IoWait, AWakeBeforeTheWaitEndsItAndIsThenForgotten) {
    Rig rig;
    ASSERT_TRUE(rig.waiter && rig.wakeup) << rig.error;
    rig.waiter->wake();
    rig.waiter->wake();
    IoReady ready = rig.waiter->wait(-1, -1, 1000);
    EXPECT_TRUE(ready.woken);
    EXPECT_FALSE(ready.timed_out);
    ready = rig.waiter->wait(-1, -1, 50);
    EXPECT_FALSE(ready.woken);
    EXPECT_TRUE(ready.timed_out);
}

TEST(Win32IoWait, AWakeFromAnotherThreadEndsAWaitWithoutALimit) {
    Rig rig;
    auto start = Clock::now();
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rig.waiter->wake();
    });
    IoReady ready = rig.waiter->wait(-1, -1, -1);
    waker.join();
    EXPECT_TRUE(ready.woken);
    EXPECT_GE(ms_since(start), 40);
    EXPECT_LT(ms_since(start), 1000);
}

TEST(Win32IoWait, ReadAndWriteHandlesAreReportedEachAndTogether) {
    Rig rig;
    HANDLE read = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE write = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    int r = win32::handle_as_wait_id(read), w = win32::handle_as_wait_id(write);
    IoReady ready = rig.waiter->wait(r, w, 1000);
    EXPECT_FALSE(ready.readable);
    EXPECT_TRUE(ready.writable);
    SetEvent(read);
    ready = rig.waiter->wait(r, w, 1000);
    EXPECT_TRUE(ready.readable);
    EXPECT_TRUE(ready.writable) << "both, though the wait names only the first";
    ready = rig.waiter->wait(r, r, 1000);
    EXPECT_TRUE(ready.readable && ready.writable) << "one handle for both";
    ResetEvent(read);
    ResetEvent(write);
    auto start = Clock::now();
    ready = rig.waiter->wait(r, w, 150);
    EXPECT_TRUE(ready.timed_out);
    EXPECT_GE(ms_since(start), 140);
    CloseHandle(read);
    CloseHandle(write);
}

TEST(Win32Wakeup, ShowsReadyWhileRaisedForEveryWait) {
    Rig rig;
    HANDLE handle = win32::wait_id_as_handle(rig.wakeup->handle());
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_TIMEOUT);
    rig.wakeup->raise();
    rig.wakeup->raise();
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0) << "a wait does not take it";
    rig.wakeup->clear();
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_TIMEOUT);
}

}  // namespace
}  // namespace orva
