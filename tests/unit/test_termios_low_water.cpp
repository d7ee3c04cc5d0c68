// The termios back-end's input low-water mark (VMIN) over real pseudo-terminal pairs.
#include <gtest/gtest.h>
#include <poll.h>

#include <vector>

#include "platform/linux/termios_device.h"
#include "support/pty_pair.h"

namespace orva {
namespace {

using test::PtyPair;

bool readable(const LineDevice& device, int ms) {
    pollfd p{device.read_fd(), POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

std::unique_ptr<LineDevice> open_slave(PtyPair& pty) {
    std::string error;
    auto device = open_termios_device(pty.slave_name(), error);
    EXPECT_NE(device, nullptr) << error;
    pty.close_slave();
    return device;
}

struct MarkCase {
    size_t asked;
    bool held;      // what set_input_low_water answers
    size_t silent;  // bytes that arrive without the line showing readable
};

TEST(TermiosLowWater, PollShowsTheLineReadableOnlyAtTheMark) {
    const MarkCase cases[] = {
        {1, false, 0},    {2, true, 1},      {100, true, 99},
        {255, true, 254}, {4000, true, 254},  // VMIN is one byte wide: a larger mark is cut to 255
    };
    for (const auto& c : cases) {
        PtyPair pty;
        auto device = open_slave(pty);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->set_input_low_water(c.asked), c.held) << "mark " << c.asked;
        if (c.silent) {
            pty.write_master(std::vector<uint8_t>(c.silent, 0x41));
            EXPECT_FALSE(readable(*device, 100)) << "mark " << c.asked;
        }
        pty.write_master({0x42});
        EXPECT_TRUE(readable(*device, 1000)) << "mark " << c.asked;
        // Everything is there to read, in as many reads as the line discipline hands it out.
        size_t got = 0;
        for (int tries = 0; tries < 20 && got < c.silent + 1; ++tries) {
            uint8_t buf[512];
            LineInput in = device->read(buf, sizeof buf);
            ASSERT_FALSE(in.closed);
            got += in.bytes;
        }
        EXPECT_EQ(got, c.silent + 1) << "mark " << c.asked;
    }
}

TEST(TermiosLowWater, BelowTheMarkAReadTakesWhatThereIsAndAnEmptyLineIsNoHangUp) {
    PtyPair pty;
    auto device = open_slave(pty);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->set_input_low_water(200));
    uint8_t buf[64];
    LineInput empty = device->read(buf, sizeof buf);
    EXPECT_EQ(empty.bytes, 0u);
    EXPECT_FALSE(empty.closed);
    pty.write_master({1, 2, 3});
    ASSERT_FALSE(readable(*device, 50));
    LineInput in = device->read(buf, sizeof buf);
    EXPECT_EQ(in.bytes, 3u);
    EXPECT_FALSE(in.closed);
    // Back to 1: every byte shows at once again.
    EXPECT_FALSE(device->set_input_low_water(1));
    pty.write_master({4});
    EXPECT_TRUE(readable(*device, 1000));
}

// Above a mark of one byte the line discipline hands out a few dozen bytes a read however many
// wait; a wake-up a piece would undo what the mark saves.
TEST(TermiosLowWater, AtTheMarkOneReadTakesEverythingThatWaits) {
    PtyPair pty;
    auto device = open_slave(pty);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->set_input_low_water(255));
    std::vector<uint8_t> sent(1000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7);
    pty.write_master(sent);
    ASSERT_TRUE(readable(*device, 1000));
    std::vector<uint8_t> buf(4096);
    size_t got = 0;
    for (int tries = 0; tries < 50 && got < sent.size(); ++tries) {
        LineInput in = device->read(buf.data() + got, buf.size() - got);
        ASSERT_FALSE(in.closed);
        if (in.bytes == 0) poll(nullptr, 0, 10);  // the pty's buffer still moving the rest
        got += in.bytes;
        if (tries == 0) {
            EXPECT_GT(in.bytes, 255u) << "the first read took only a piece";
        }
    }
    buf.resize(got);
    EXPECT_EQ(buf, sent);
    // Never more than asked.
    pty.write_master(sent);
    ASSERT_TRUE(readable(*device, 1000));
    uint8_t small[100];
    EXPECT_EQ(device->read(small, sizeof small).bytes, sizeof small);
}

TEST(TermiosLowWater, AHangUpShowsBelowTheMark) {
    PtyPair pty;
    auto device = open_slave(pty);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->set_input_low_water(200));
    pty.close_master();
    ASSERT_TRUE(readable(*device, 1000));
    uint8_t buf[16];
    EXPECT_TRUE(device->read(buf, sizeof buf).closed);
    EXPECT_FALSE(device->set_input_low_water(100));
}

}  // namespace
}  // namespace orva
