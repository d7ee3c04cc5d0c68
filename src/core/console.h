#pragma once
namespace orva {
struct RunContext;
// Writes formatted text to the console. Text with a line end or a carriage return is flushed
// at once, so that progress shows through a pipe; a piece of a line waits for the rest of it
// or for show_console().
// C99 formats on every system: MinGW's printf is told to check them as such; clang knows only
// the plain name.
#if defined(__MINGW32__)
#define ORVA_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define ORVA_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif
void say(RunContext& ctx, const char* format, ...) ORVA_PRINTF_FORMAT(2, 3);
// Flushes what say() holds back: before the program blocks, nothing it said stays unseen.
void show_console(RunContext& ctx);
// Ends the console's last line if its text did not, so that the shell's prompt starts on a line
// of its own when the program exits.
void end_console_line(RunContext& ctx);
}  // namespace orva
