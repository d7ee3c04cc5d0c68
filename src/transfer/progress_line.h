#pragma once
// What the running line of a transfer adds for a person at a terminal: how far, how fast, how
// long. The fixed texts stay as they are; the additions follow them on the same line, and only
// a console that is a terminal gets them (ORVA_PROGRESS=0 turns them off there too).
#include <cstdint>
#include <optional>
#include <string>

namespace orva {

class Reporter;
class TickClock;

// At least this long before a rate is given: the first moments say little about the line.
inline constexpr double kRateAfterSeconds = 0.5;
// Seconds between two draws of the additions, whatever the block size.
inline constexpr double kDrawEverySeconds = 0.25;

struct ProgressFigures {
    unsigned percent = 0;
    std::optional<uint32_t> rate;     // bytes per second, never above the line's own rate
    std::optional<double> remaining;  // seconds
};

// `done` of `size` bytes after `elapsed` seconds on a line of `line_cps` characters per second
// (0: a line without a rate of its own).
ProgressFigures progress_figures(uint64_t done, uint64_t size, double elapsed, uint32_t line_cps);

// "34%": never 100 before the last byte. A file of no bytes is all done.
std::string percent_text(uint64_t done, uint64_t size);
// "0.7 of 2.0 MiB", "100 of 512 B": both in the size's unit, cut (not rounded) to a tenth, so
// that nothing shows more done than is.
std::string bytes_text(uint64_t done, uint64_t size);
// "950 B/s", "11.2 KiB/s", "1.1 MiB/s"; "-- B/s" while there is none.
std::string rate_text(std::optional<uint32_t> rate);
// "0:05", "59:59", "1:00:00"; "-:--" when unknown. Whole seconds: `round_up` for a time left,
// which should not promise less than it is.
std::string clock_text(std::optional<double> seconds, bool round_up = false);

// The additions for these figures in at most `width` characters, each field behind two blanks.
// When not all fit, the percentage goes in first, then the time left, the bytes, the rate and
// the elapsed time, each only if it still fits.
std::string progress_text(uint64_t done, uint64_t size, double elapsed, uint32_t line_cps,
                          size_t width);

// The terminal's erase to the end of the line.
inline constexpr const char* kEraseRest = "\x1b[K";

// From cursor column `cursor`, writes `text` from column `at`, erases the rest of the line and
// puts the cursor back where it was, so that the fixed texts that follow land where they
// always have.
std::string draw_at(int cursor, int at, const std::string& text);

// What a line that replaces the running line puts after its carriage return: the erase when
// the additions are shown (the console is a terminal and ORVA_PROGRESS is not 0), nothing
// otherwise.
const char* line_erase(const Reporter& report);

// The additions of one file's running line.
class ProgressLine {
  public:
    // `start`: when the transfer began (TickClock::precise_seconds); `fixed_end`: the column
    // right after the fixed text of the line; `line_cps`: the line's characters per second.
    ProgressLine(Reporter& report, TickClock& clock, uint32_t line_cps, uint64_t size, double start,
                 int fixed_end);

    // Draws the additions for `done` bytes with the cursor at column `cursor`, unless they were
    // drawn less than kDrawEverySeconds ago; `now` draws them anyway. The last byte is always
    // drawn.
    void show(uint64_t done, int cursor, bool now = false);

  private:
    Reporter& report_;
    TickClock& clock_;
    uint32_t line_cps_;
    bool shown_;
    uint64_t size_;
    double start_;
    int fixed_end_;
    std::optional<double> drawn_at_;
};

}  // namespace orva
