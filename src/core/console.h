#pragma once
namespace orva {
struct RunContext;
// Writes formatted text to the console and flushes it, so that progress shows through a pipe.
void say(RunContext& ctx, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));  // C99 formats on every system
// Ends the console's last line if its text did not, so that the shell's prompt starts on a line
// of its own when the program exits.
void end_console_line(RunContext& ctx);
}  // namespace orva
