// The real Win32 calls on COM1 under Wine, where COM1 is a pty that answers for its modem lines
// as a UART does (tests/wine/wine_com_modem.sh): the lines are read, the device waits for their
// changes, and the port still closes promptly with that wait running.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/win32/com_device.h"

namespace orva::win32 {
namespace {

std::unique_ptr<ComDevice> open_com1() {
    std::string error;
    auto line = open_com_device("\\\\.\\COM1", error);
    EXPECT_TRUE(line) << error;
    return std::unique_ptr<ComDevice>(static_cast<ComDevice*>(line.release()));
}

// Closes the device and returns how long that took. A close that hangs cannot be undone, so it
// runs on a thread of its own and the whole program ends if it has not come back in time.
long close_or_end_program(std::unique_ptr<ComDevice>& device) {
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto started = std::chrono::steady_clock::now();
    std::thread([&device, closed] {
        device.reset();
        SetEvent(closed);
    }).detach();
    if (WaitForSingleObject(closed, 10000) != WAIT_OBJECT_0) {
        std::printf("FAIL: the port had not closed 10 s after its close began\n");
        std::fflush(stdout);
        std::_Exit(1);
    }
    CloseHandle(closed);
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count());
}

TEST(WineComModem, TheLinesAreReadAndTheirChangesAwaited) {
    auto device = open_com1();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->modem_status(), ModemLines::cts | ModemLines::dsr | ModemLines::dcd);
    EXPECT_FALSE(device->flow_controlled()) << "a line with modem lines is not a pty's";
    EXPECT_EQ(device->modem_poll_ms(), 100);
    std::vector<void*> objects;
    device->wait_objects(true, objects);
    EXPECT_EQ(objects.size(), 2u) << "the waiting read and the modem event";
    close_or_end_program(device);
}

TEST(WineComModem, ThePortClosesWhileTheModemEventWaitRuns) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto device = open_com1();
        ASSERT_TRUE(device);
        std::vector<void*> objects;
        device->wait_objects(false, objects);
        ASSERT_EQ(objects.size(), 1u) << "the modem event is awaited";
        long ms = close_or_end_program(device);
        // The mask ends the wait at once; the fall-backs after it would take over a second.
        EXPECT_LT(ms, 1000) << "the close took " << ms << " ms";
    }
}

}  // namespace
}  // namespace orva::win32
