// The real Win32 calls on COM1 under Wine, where COM1 is a pty whose far end echoes what it gets
// (tests/wine/wine_com_pty.sh). Shows what a pty-backed port carries: data both ways with every
// byte value, the wait for input, and the fall-backs for what Wine does not do.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <numeric>

#include "platform/win32/com_device.h"

namespace orva::win32 {
namespace {

// The I/O thread's wait: blocks until one of the device's objects is signalled.
bool wait_for(ComDevice& device, bool want_input, DWORD ms) {
    std::vector<void*> objects;
    device.wait_objects(want_input, objects);
    if (objects.empty()) return true;
    std::vector<HANDLE> handles(objects.begin(), objects.end());
    DWORD rc =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, ms);
    return rc < WAIT_OBJECT_0 + handles.size();
}

std::unique_ptr<ComDevice> open_com1() {
    std::string error;
    auto line = open_com_device("\\\\.\\COM1", error);
    EXPECT_TRUE(line) << error;
    return std::unique_ptr<ComDevice>(static_cast<ComDevice*>(line.release()));
}

TEST(WineComPty, EveryByteValueGoesOutAndComesBack) {
    auto device = open_com1();
    ASSERT_TRUE(device);
    std::vector<uint8_t> sent(256 * 16);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 256);
    std::vector<uint8_t> got;
    size_t put = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int waits = 0;
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
        if (put < sent.size()) {
            ssize_t k = device->write(sent.data() + put, sent.size() - put);
            ASSERT_GE(k, 0);
            put += static_cast<size_t>(k);
        }
        uint8_t buffer[512];
        LineInput in = device->read(buffer, sizeof buffer);
        ASSERT_FALSE(in.closed);
        got.insert(got.end(), buffer, buffer + in.bytes);
        if (in.bytes == 0 && (put == sent.size() || device->output_pending())) {
            wait_for(*device, true, 2000);
            ++waits;
        }
    }
    size_t same =
        std::mismatch(got.begin(), got.end(), sent.begin(), sent.end()).first - got.begin();
    EXPECT_EQ(got.size(), sent.size()) << "written " << put << ", waits " << waits;
    EXPECT_EQ(same, std::min(got.size(), sent.size())) << "the first byte that differs";
    EXPECT_LT(waits, 2000) << "the waits blocked rather than spun";
}

TEST(WineComPty, TheWriteDescriptorShowsReadyWhileNoWriteRuns) {
    auto device = open_com1();
    ASSERT_TRUE(device);
    HANDLE write = reinterpret_cast<HANDLE>(static_cast<intptr_t>(device->write_fd()));
    EXPECT_EQ(WaitForSingleObject(write, 0), WAIT_OBJECT_0) << "before any write";
    const uint8_t byte = 'w';
    ASSERT_EQ(device->write(&byte, 1), 1);
    EXPECT_EQ(WaitForSingleObject(write, 2000), WAIT_OBJECT_0) << "once the write is done";
    HANDLE read = reinterpret_cast<HANDLE>(static_cast<intptr_t>(device->read_fd()));
    EXPECT_EQ(WaitForSingleObject(read, 2000), WAIT_OBJECT_0) << "the echo came back";
    uint8_t buffer[8];
    EXPECT_EQ(device->read(buffer, sizeof buffer).bytes, 1u);
}

TEST(WineComPty, InputStillComesAfterAFlush) {
    auto device = open_com1();
    ASSERT_TRUE(device);
    for (int round = 0; round < 3; ++round) {
        device->flush_input();
        const uint8_t byte = static_cast<uint8_t>('0' + round);
        ASSERT_EQ(device->write(&byte, 1), 1);
        std::vector<uint8_t> got;
        for (int i = 0; i < 20 && got.empty(); ++i) {
            wait_for(*device, true, 100);
            uint8_t buffer[8];
            LineInput in = device->read(buffer, sizeof buffer);
            got.insert(got.end(), buffer, buffer + in.bytes);
        }
        EXPECT_EQ(got, std::vector<uint8_t>{byte}) << "round " << round;
    }
}

TEST(WineComPty, AQuietLineBlocksTheWaitUntilItsLimit) {
    auto device = open_com1();
    ASSERT_TRUE(device);
    uint8_t buffer[64];
    device->read(buffer, sizeof buffer);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for(*device, true, 300));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_GE(ms, 250);
}

TEST(WineComPty, WhatWineCannotDoFallsBackAsOnAPty) {
    auto device = open_com1();
    ASSERT_TRUE(device);
    // GetCommModemStatus fails there: the lines read as present and the far end waits for us.
    EXPECT_EQ(device->modem_status(), ModemLines::cts | ModemLines::dsr | ModemLines::dcd);
    EXPECT_TRUE(device->flow_controlled());
    EXPECT_EQ(device->modem_poll_ms(), -1) << "nothing to poll";
    device->set_dtr(true);  // error 50, ignored
    device->set_rts(true);
    device->set_break(true);  // does nothing there
    device->set_break(false);
    device->flush_output();
    device->flush_input();
    // The format is read as it is; a fresh pty is at 38400 bit/s, 8 bits, no parity.
    EXPECT_EQ(device->line_params(), "38400N81");
}

}  // namespace
}  // namespace orva::win32
