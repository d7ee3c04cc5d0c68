#pragma once
// Where the layers below the run report: console texts and log records. The top wires it to the
// real console and log; a test to whatever it captures.
#include <string>
#include <string_view>

namespace orva {

// C99 formats on every system: MinGW's printf is told to check them as such; clang knows only
// the plain name.
#if defined(__MINGW32__)
#define ORVA_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define ORVA_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

class Reporter {
  public:
    virtual ~Reporter() = default;
    // Console text. `show_now`: out at once; otherwise it goes with the next text shown.
    virtual void write_console(std::string_view text, bool show_now) = 0;
    // Sends what write_console held back.
    virtual void show_console() = 0;
    // The console's last text did not end its line.
    virtual bool console_line_open() const = 0;
    // The console is a terminal that takes the running line's additions (progress_line.h).
    virtual bool shows_progress() const = 0;
    // The console's width in columns; 0 or less when unknown.
    virtual int console_columns() = 0;
    // Log records are written: the log is named and open.
    virtual bool logging() const = 0;
    // Appends a text to the log and flushes it, so that it survives a later crash.
    virtual void write_log(std::string_view text) = 0;
};

// Writes formatted text to the console and shows it at once, whether or not it ends a line:
// whatever the program waits for next (a byte, a pause, the port's close), the person at the
// console has already read what it said.
void say(Reporter& report, const char* format, ...) ORVA_PRINTF_FORMAT(2, 3);
// A piece of a line that goes out together with the text said right after it, in one write
// (a block's CRC before its count, with only the block's disk write between): a write less
// per block. Only for a piece whose rest follows without a wait in between; show_console()
// sends it anyway.
void say_with_next(Reporter& report, const char* format, ...) ORVA_PRINTF_FORMAT(2, 3);
// Flushes what say_with_next() holds back: before the program blocks, nothing it said stays
// unseen.
void show_console(Reporter& report);
// Ends the console's last line if its text did not, so that the shell's prompt starts on a line
// of its own when the program exits.
void end_console_line(Reporter& report);
// The formatted text as a string, for a text that is measured or kept before it is shown.
std::string formatted(const char* format, ...) ORVA_PRINTF_FORMAT(1, 2);
// "\n" when the console's last text left its line open, so that a text of its own starts a
// line; "" otherwise.
const char* fresh_line(const Reporter& report);

}  // namespace orva
