/*
 * Draws a transfer's running figures to the right of the text the send or receive loop has already
 * put on the same console line. ProgressLine::show drops draws that come too soon, works out the
 * room left, lets progress_text choose the fields that fit and wraps them with draw_at in cursor
 * moves. The cursor ends where the caller said it stood, so the loop's block count can go on
 * overwriting itself. The text functions keep no state; the object remembers when it last drew.
 */
#include "transfer/progress_line.h"

#include <cmath>
#include <cstdio>
#include <iterator>

#include "core/reporter.h"
#include "platform/tick_clock.h"
#include "transfer/line_time.h"

namespace orva {

namespace {

// What a terminal that cannot tell its width is taken to have.
constexpr int kAssumedColumns = 80;

struct Unit {
    uint64_t size;
    const char* name;
};

Unit unit_for(uint64_t bytes) {
    if (bytes >= (uint64_t{1} << 30)) return {uint64_t{1} << 30, "GiB"};
    if (bytes >= (uint64_t{1} << 20)) return {uint64_t{1} << 20, "MiB"};
    if (bytes >= 1024) return {1024, "KiB"};
    return {1, "B"};
}

// `bytes` in `unit`, cut to a tenth; whole bytes without a decimal.
std::string in_unit(uint64_t bytes, const Unit& unit) {
    char text[32];
    if (unit.size == 1) {
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bytes));
    } else {
        // Cutting instead of rounding keeps a value below its next unit: 1048575 bytes give 10239
        // tenths, shown as 1023.9 KiB, not 1024.0.
        const uint64_t tenths = bytes * 10 / unit.size;
        std::snprintf(text, sizeof text, "%llu.%u", static_cast<unsigned long long>(tenths / 10),
                      static_cast<unsigned>(tenths % 10));
    }
    return text;
}

}  // namespace

ProgressFigures progress_figures(uint64_t done, uint64_t size, double elapsed, uint32_t line_cps) {
    ProgressFigures figures;
    figures.percent = size == 0 ? 100u : static_cast<unsigned>(done * 100 / size);
    if (done >= size) figures.remaining = 0.0;
    // Too early for a rate, so none is set. The time left is then known only for a complete file;
    // an empty one counts as 100% with 0 left at once.
    if (done == 0 || elapsed < kRateAfterSeconds) return figures;
    // The completion line's own measure, so that the two never disagree about the line's cap.
    const uint32_t rate = line_time(static_cast<uint32_t>(done), elapsed, line_cps).cps;
    // Less than one byte a second is cut to 0, which must not become the divisor below.
    if (rate == 0) return figures;
    figures.rate = rate;
    if (done < size) figures.remaining = static_cast<double>(size - done) / rate;
    return figures;
}

std::string percent_text(uint64_t done, uint64_t size) {
    return std::to_string(progress_figures(done, size, 0, 0).percent) + "%";
}

std::string bytes_text(uint64_t done, uint64_t size) {
    // The total picks the unit for both numbers: 512 of 2048 bytes reads "0.5 of 2.0 KiB".
    const Unit unit = unit_for(size);
    return in_unit(done, unit) + " of " + in_unit(size, unit) + " " + unit.name;
}

std::string rate_text(std::optional<uint32_t> rate) {
    if (!rate) return "-- B/s";
    const Unit unit = unit_for(*rate);
    return in_unit(*rate, unit) + " " + unit.name + "/s";
}

std::string clock_text(std::optional<double> seconds, bool round_up) {
    // Checked before the cast below, which is undefined for a negative or non-finite value that no
    // integer can hold.
    if (!seconds || *seconds < 0 || !std::isfinite(*seconds)) return "-:--";
    // Rounding up keeps 0.3 seconds left from showing as 0:00 while data is still due.
    const double whole = round_up ? std::ceil(*seconds) : std::floor(*seconds);
    const auto total = static_cast<unsigned long long>(whole);
    char text[32];
    if (total < 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu", total / 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", total / 3600, total / 60 % 60,
                      total % 60);
    return text;
}

std::string progress_text(uint64_t done, uint64_t size, double elapsed, uint32_t line_cps,
                          size_t width) {
    const ProgressFigures figures = progress_figures(done, size, elapsed, line_cps);
    // In the order shown; `rank` says which goes in first when the line is short of room.
    struct Field {
        std::string text;
        int rank;
    };
    // The ranks must run from 0 to the field count less one, each used once, or the loop below
    // misses a field.
    const Field fields[] = {
        {std::to_string(figures.percent) + "%", 0},
        {bytes_text(done, size), 2},
        {rate_text(figures.rate), 3},
        {clock_text(elapsed) + " elapsed", 4},
        {clock_text(figures.remaining, true) + " left", 1},
    };
    constexpr size_t kSeparator = 2;
    bool taken[std::size(fields)] = {};
    size_t used = 0;
    for (int rank = 0; rank < static_cast<int>(std::size(fields)); ++rank) {
        for (size_t i = 0; i < std::size(fields); ++i) {
            if (fields[i].rank != rank) continue;
            // A field that does not fit is passed over, and a shorter one of later rank may still
            // go in. At width 20, "50%" and "0:11 left" use 16 with their separators, so "0.5 of
            // 1.0 KiB" stays out.
            if (used + kSeparator + fields[i].text.size() > width) continue;
            used += kSeparator + fields[i].text.size();
            taken[i] = true;
        }
    }
    std::string text;
    for (size_t i = 0; i < std::size(fields); ++i)
        if (taken[i]) text += "  " + fields[i].text;
    return text;
}

std::string draw_at(int cursor, int at, const std::string& text) {
    std::string out;
    char move[16];
    // A count of 0 would move one column: no move is written at all then.
    if (at > cursor) {
        std::snprintf(move, sizeof move, "\x1b[%dC", at - cursor);
        out += move;
    }
    out += text;
    out += kEraseRest;
    // Only the text is counted, so kEraseRest must not move the cursor. From cursor 5 with 30
    // characters at column 40, the moves are 35 forward and 65 back.
    const int end = at + static_cast<int>(text.size());
    if (cursor == 0) {
        out += '\r';
    } else if (end > cursor) {
        std::snprintf(move, sizeof move, "\x1b[%dD", end - cursor);
        out += move;
    }
    return out;
}

const char* line_erase(const Reporter& report) {
    return report.shows_progress() ? kEraseRest : "";
}

ProgressLine::ProgressLine(Reporter& report, TickClock& clock, uint32_t line_cps, uint64_t size,
                           double start, int fixed_end)
    : report_(report),
      clock_(clock),
      line_cps_(line_cps),
      shown_(report.shows_progress()),
      size_(size),
      start_(start),
      fixed_end_(fixed_end) {}

void ProgressLine::show(uint64_t done, int cursor, bool now) {
    if (!shown_) return;
    const double at = clock_.precise_seconds();
    // The first draw, a forced one and the one that completes the file skip the interval.
    if (!now && done < size_ && drawn_at_ && at - *drawn_at_ < kDrawEverySeconds) return;
    drawn_at_ = at;
    int columns = report_.console_columns();
    if (columns <= 0) columns = kAssumedColumns;
    // The last column is left free: a terminal that wraps there would move the line down.
    const int room = columns - 1 - fixed_end_;
    // Must come before the cast to size_t, which would turn a negative room into a huge width.
    if (room <= 0) return;
    const std::string text =
        progress_text(done, size_, at - start_, line_cps_, static_cast<size_t>(room));
    say(report_, "%s", draw_at(cursor, fixed_end_, text).c_str());
}

}  // namespace orva
