/* Gives one pty the modem lines of a UART, for Wine's COM port code to read.
 *
 * Loaded into Wine with LD_PRELOAD. Linux ptys have no modem lines (TIOCMGET fails), so Wine
 * reports none and a program never waits for a modem event on them; a real UART or USB adapter
 * answers TIOCMGET, and this makes the pty named by ORVA_MODEM_TTY answer it the same way:
 * CTS, DSR and DCD present (or the TIOCM_* bits in ORVA_MODEM_LINES), with DTR and RTS as last
 * set. Every other device and request goes to the real ioctl. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

static int output_lines = TIOCM_DTR | TIOCM_RTS;

static int is_the_tty(int fd) {
    const char* path = getenv("ORVA_MODEM_TTY");
    struct stat want, have;
    if (!path || stat(path, &want) != 0 || fstat(fd, &have) != 0) return 0;
    return S_ISCHR(have.st_mode) && have.st_rdev == want.st_rdev;
}

static int input_lines(void) {
    const char* text = getenv("ORVA_MODEM_LINES");
    return text ? atoi(text) : TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
}

int ioctl(int fd, unsigned long request, ...) {
    static int (*real_ioctl)(int, unsigned long, ...);
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (!real_ioctl) real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    if ((request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS ||
         request == TIOCMBIC) &&
        is_the_tty(fd)) {
        int* bits = arg;
        int out = TIOCM_DTR | TIOCM_RTS;
        switch (request) {
            case TIOCMGET:
                *bits = input_lines() | output_lines;
                break;
            case TIOCMSET:
                output_lines = *bits & out;
                break;
            case TIOCMBIS:
                output_lines |= *bits & out;
                break;
            default:
                output_lines &= ~(*bits & out);
                break;
        }
        return 0;
    }
    return real_ioctl(fd, request, arg);
}
