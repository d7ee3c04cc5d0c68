// On its own: <asm/termbits.h> cannot share a file with <termios.h>.
#include "support/custom_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace orva::test {

bool set_custom_rate(int fd, unsigned int rate) {
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) return false;
    // Input and output speed have separate code fields; both are cleared, since OR-ing BOTHER over
    // an old code could leave a mixture.
    settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = rate;
    settings.c_ospeed = rate;
    if (ioctl(fd, TCSETS2, &settings) != 0) return false;
    // A driver may accept the call yet settle on another speed, so the result is read back.
    termios2 now{};
    return ioctl(fd, TCGETS2, &now) == 0 && now.c_ospeed == rate && now.c_ispeed == rate &&
           (now.c_cflag & CBAUD) == BOTHER;
}

}  // namespace orva::test
