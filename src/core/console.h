#pragma once
namespace orva {
struct RunContext;
// Writes formatted text to the console and flushes it, so that progress shows through a pipe.
void say(RunContext& ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
}  // namespace orva
