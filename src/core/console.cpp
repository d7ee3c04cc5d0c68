#include "core/console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "core/run_context.h"

namespace orva {

namespace {

void write_text(RunContext& ctx, const char* format, va_list args) {
    char shown[512];
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(shown, sizeof shown, format, args);
    if (length > 0 && static_cast<size_t>(length) < sizeof shown) {
        std::fwrite(shown, 1, static_cast<size_t>(length), ctx.console);
        ctx.console_line_open = shown[length - 1] != '\n';
    } else if (length > 0) {
        // Longer than the buffer: printed straight from the copy.
        std::vector<char> whole(static_cast<size_t>(length) + 1);
        std::vsnprintf(whole.data(), whole.size(), format, again);
        std::fwrite(whole.data(), 1, static_cast<size_t>(length), ctx.console);
        ctx.console_line_open = whole[static_cast<size_t>(length) - 1] != '\n';
    }
    va_end(again);
}

}  // namespace

void say(RunContext& ctx, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_text(ctx, format, args);
    va_end(args);
    std::fflush(ctx.console);
}

void say_with_next(RunContext& ctx, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_text(ctx, format, args);
    va_end(args);
}

void show_console(RunContext& ctx) {
    std::fflush(ctx.console);
}

void end_console_line(RunContext& ctx) {
    if (ctx.console_line_open) say(ctx, "\n");
}

}  // namespace orva
