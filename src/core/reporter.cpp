#include "core/reporter.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace orva {

namespace {

void write_formatted(Reporter& report, bool show_now, const char* format, va_list args) {
    char shown[512];
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(shown, sizeof shown, format, args);
    if (length > 0 && static_cast<size_t>(length) < sizeof shown) {
        report.write_console({shown, static_cast<size_t>(length)}, show_now);
    } else if (length > 0) {
        // Longer than the buffer: printed straight from the copy.
        std::vector<char> whole(static_cast<size_t>(length) + 1);
        std::vsnprintf(whole.data(), whole.size(), format, again);
        report.write_console({whole.data(), static_cast<size_t>(length)}, show_now);
    } else if (show_now) {
        report.show_console();
    }
    va_end(again);
}

}  // namespace

void say(Reporter& report, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_formatted(report, true, format, args);
    va_end(args);
}

void say_with_next(Reporter& report, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_formatted(report, false, format, args);
    va_end(args);
}

void show_console(Reporter& report) {
    report.show_console();
}

void end_console_line(Reporter& report) {
    if (report.console_line_open()) say(report, "\n");
}

std::string formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.pop_back();
    }
    va_end(again);
    return text;
}

const char* fresh_line(const Reporter& report) {
    return report.console_line_open() ? "\n" : "";
}

}  // namespace orva
