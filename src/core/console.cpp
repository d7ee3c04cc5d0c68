#include "core/console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "core/run_context.h"

namespace orva {

namespace {

bool ends_a_line(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (text[i] == '\r' || text[i] == '\n') return true;
    return false;
}

}  // namespace

void say(RunContext& ctx, const char* format, ...) {
    char shown[512];
    bool line_end = true;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(shown, sizeof shown, format, args);
    va_end(args);
    if (length > 0 && static_cast<size_t>(length) < sizeof shown) {
        std::fwrite(shown, 1, static_cast<size_t>(length), ctx.console);
        ctx.console_line_open = shown[length - 1] != '\n';
        line_end = ends_a_line(shown, static_cast<size_t>(length));
    } else if (length > 0) {
        // Longer than the buffer: printed straight, and its end looked up in the copy.
        std::vector<char> whole(static_cast<size_t>(length) + 1);
        std::vsnprintf(whole.data(), whole.size(), format, again);
        std::fwrite(whole.data(), 1, static_cast<size_t>(length), ctx.console);
        ctx.console_line_open = whole[static_cast<size_t>(length) - 1] != '\n';
    }
    va_end(again);
    // Text that ends or returns to the start of a line shows at once; a piece of a line (a
    // block's CRC before its count) goes out with the rest of it, or before the next wait.
    if (line_end) std::fflush(ctx.console);
}

void show_console(RunContext& ctx) {
    std::fflush(ctx.console);
}

void end_console_line(RunContext& ctx) {
    if (ctx.console_line_open) say(ctx, "\n");
}

}  // namespace orva
