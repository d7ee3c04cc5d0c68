#pragma once
namespace orva {
struct RunContext;
// C99 formats on every system: MinGW's printf is told to check them as such; clang knows only
// the plain name.
#if defined(__MINGW32__)
#define ORVA_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define ORVA_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif
// Writes formatted text to the console and shows it at once, whether or not it ends a line:
// whatever the program waits for next (a byte, a pause, the port's close), the person at the
// console has already read what it said.
void say(RunContext& ctx, const char* format, ...) ORVA_PRINTF_FORMAT(2, 3);
// A piece of a line that goes out together with the text said right after it, in one write
// (a block's CRC before its count, with only the block's disk write between): a write less
// per block. Only for a piece whose rest follows without a wait in between; show_console()
// sends it anyway.
void say_with_next(RunContext& ctx, const char* format, ...) ORVA_PRINTF_FORMAT(2, 3);
// Flushes what say_with_next() holds back: before the program blocks, nothing it said stays
// unseen.
void show_console(RunContext& ctx);
// Ends the console's last line if its text did not, so that the shell's prompt starts on a line
// of its own when the program exits.
void end_console_line(RunContext& ctx);
}  // namespace orva
