// Line rates as the kernel holds them, the B-codes and rates of a line's own alike.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "line/serial_port.h"
#include "platform/linux/line_rate.h"
#include "support/custom_rate.h"

namespace orva {
namespace {

struct RateCase {
    unsigned int cflag;
    unsigned int ospeed;
    unsigned long rate;
};

TEST(LineRate, DecodesTheSpeedCodeOrTheRateOfTheLinesOwn) {
    const RateCase cases[] = {
        {B9600 | CS8 | CREAD, 9600, 9600},
        {B115200 | CS8 | PARENB, 115200, 115200},
        {B4000000 | CS8, 4000000, 4000000},
        {B50, 50, 50},
        {B38400 | CS8, 12345, 38400},  // the code decides; ospeed is only the kernel's copy
        {BOTHER | CS8, 250000, 250000},
        {BOTHER | CS7 | CSTOPB, 1843200, 1843200},
        {BOTHER | (B9600 << IBSHIFT), 31250, 31250},  // the input speed's bits do not count
        {B0 | CS8, 0, 0},
        {BOTHER, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_line_rate(c.cflag, c.ospeed), c.rate) << std::oct << c.cflag;
}

// A pty pair opened without <pty.h>, which would bring in <termios.h>.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string name;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        name = ptsname(master);
        slave = open(name.c_str(), O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
};

TEST(LineRate, APortOnALineOfItsOwnRateReportsThatRateAndLeavesIt) {
    for (unsigned int rate : {250000u, 1843200u, 31250u}) {
        Pty pty;
        ASSERT_GE(pty.slave, 0);
        if (!test::set_custom_rate(pty.slave, rate))
            GTEST_SKIP() << "this kernel's ptys do not keep a rate of their own";
        EXPECT_EQ(read_line_rate(pty.slave), rate);
        SerialPort port;
        port.device_name = pty.name;
        ASSERT_EQ(port_alloc_buffers(port, 500, 500), 1);
        ASSERT_EQ(port_open(port), 0) << port.open_error;
        EXPECT_EQ(port.line_params, std::to_string(rate) + "N81");
        port_close(port);
        EXPECT_EQ(read_line_rate(pty.slave), rate);  // put back as found
    }
}

TEST(LineRate, NotATtyHasNoRate) {
    int fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_line_rate(fd), 0u);
    close(fd);
}

}  // namespace
}  // namespace orva
