// POSIX streams carry bytes as written already.
#include "platform/standard_streams.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace orva {

// Tells whether a stream is a terminal fit for control sequences, and how wide it is.
void prepare_standard_streams() {}

bool is_control_terminal(std::FILE* stream) {
    const int fd = fileno(stream);
    if (fd < 0 || !isatty(fd)) return false;
    const char* term = std::getenv("TERM");
    // An unset TERM passes; only the exact value "dumb" is refused.
    return !(term && std::strcmp(term, "dumb") == 0);
}

int terminal_columns(std::FILE* stream) {
    const int fd = fileno(stream);
    winsize size{};
    // Not a terminal: the width is reported as 0.
    if (fd < 0 || ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace orva
