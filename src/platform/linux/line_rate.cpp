// Kept apart from the rest of the device: <asm/termbits.h> declares its own struct termios,
// which cannot live in the same file as <termios.h>.
#include "platform/linux/line_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace orva {
namespace {

// Asks the kernel for a tty's settings in the termios2 form, which carries a numeric speed beside
// the coded one, and turns the result into bit/s. The B constants are codes and not the rates
// themselves, hence the table; a custom rate bypasses it and comes from the numeric field. A
// failed ioctl and a code absent from the table both give 0.
struct SpeedCode {
    unsigned int code;
    unsigned long rate;
};

constexpr SpeedCode kCodes[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
    {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

}  // namespace

unsigned long decode_line_rate(unsigned int cflag, unsigned int ospeed) {
    // The other control bits, such as parity and character size, would spoil the comparison.
    unsigned int code = cflag & CBAUD;
    if (code == BOTHER) return ospeed;
    for (const auto& entry : kCodes)
        if (entry.code == code) return entry.rate;
    return 0;
}

unsigned long read_line_rate(int fd) {
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) return 0;
    return decode_line_rate(settings.c_cflag, settings.c_ospeed);
}

}  // namespace orva
