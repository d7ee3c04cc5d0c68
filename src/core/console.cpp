#include "core/console.h"

#include <cstdarg>

#include "core/run_context.h"

namespace orva {

void say(RunContext& ctx, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(ctx.console, format, args);
    va_end(args);
    std::fflush(ctx.console);
}

}  // namespace orva
