#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace nullmodem {
namespace {
bool verbose = false;

void emit(const char* format, va_list args) {
    std::fputs("orva-nullmodem: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}
}  // namespace

void set_verbose(bool on) {
    verbose = on;
}

void note(const char* format, ...) {
    if (!verbose) return;
    va_list args;
    va_start(args, format);
    emit(format, args);
    va_end(args);
}

void complain(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(format, args);
    va_end(args);
}

}  // namespace nullmodem
