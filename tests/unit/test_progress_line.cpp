// The running line's additions at a terminal: the figures and their texts, what is left out
// on a narrow line, and the cursor controls that draw them without disturbing the fixed texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "transfer/progress_line.h"

namespace orva {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;

struct FiguresCase {
    const char* label;
    uint64_t done;
    uint64_t size;
    double elapsed;
    uint32_t line_cps;
    const char* percent;
    const char* bytes;
    const char* rate;
    const char* left;
};
void PrintTo(const FiguresCase& c, std::ostream* os) {
    *os << c.label;
}

class ProgressTexts : public ::testing::TestWithParam<FiguresCase> {};

TEST_P(ProgressTexts, ShowWhatIsDoneHowFastAndWhatIsLeft) {
    const FiguresCase& c = GetParam();
    const ProgressFigures f = progress_figures(c.done, c.size, c.elapsed, c.line_cps);
    EXPECT_EQ(percent_text(c.done, c.size), c.percent);
    EXPECT_EQ(bytes_text(c.done, c.size), c.bytes);
    EXPECT_EQ(rate_text(f.rate), c.rate);
    EXPECT_EQ(clock_text(f.remaining, true), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgressTexts,
    ::testing::Values(
        FiguresCase{"NothingYet", 0, 2 * kMiB, 0.0, 11520, "0%", "0.0 of 2.0 MiB", "-- B/s",
                    "-:--"},
        FiguresCase{"TooEarlyForARate", 4000, 2 * kMiB, 0.3, 11520, "0%", "0.0 of 2.0 MiB",
                    "-- B/s", "-:--"},
        // 11520 cps for 10 s: the 933376 bytes left take 81.02 s, shown as the next whole second.
        FiguresCase{"Steady", 115200, 1024 * 1024, 10.0, 11520, "10%", "0.1 of 1.0 MiB",
                    "11.2 KiB/s", "1:22"},
        // A count that ran ahead of the line (a buffer took it) is shown at the line's rate.
        FiguresCase{"NeverFasterThanTheLine", 512 * kKiB, kMiB, 1.0, 11520, "50%", "0.5 of 1.0 MiB",
                    "11.2 KiB/s", "0:46"},
        FiguresCase{"LineWithoutARate", 3 * kMiB, 6 * kMiB, 2.0, 0, "50%", "3.0 of 6.0 MiB",
                    "1.5 MiB/s", "0:02"},
        FiguresCase{"SlowLineInBytes", 9600, 30000, 100.0, 96, "32%", "9.3 of 29.2 KiB", "96 B/s",
                    "3:33"},
        FiguresCase{"HoursLeft", 960, 10 * kMiB, 10.0, 96, "0%", "0.0 of 10.0 MiB", "96 B/s",
                    "30:20:17"},
        // 99.99 % is not 100: a person would take it for done.
        FiguresCase{"AlmostDone", 999999, 1000000, 10.0, 0, "99%", "976.5 of 976.5 KiB",
                    "97.6 KiB/s", "0:01"},
        FiguresCase{"AllDone", 30000, 30000, 3.0, 11520, "100%", "29.2 of 29.2 KiB", "9.7 KiB/s",
                    "0:00"},
        // Not a multiple of the block: the last, short block ends it at 100 % all the same.
        FiguresCase{"LastShortBlock", 15000 * 2 + 1, 30001, 3.0, 11520, "100%", "29.2 of 29.2 KiB",
                    "9.7 KiB/s", "0:00"},
        FiguresCase{"DoneAtOnce", 700, 700, 0.0, 11520, "100%", "700 of 700 B", "-- B/s", "0:00"},
        FiguresCase{"EmptyFile", 0, 0, 0.0, 11520, "100%", "0 of 0 B", "-- B/s", "0:00"}));

struct ClockCase {
    std::optional<double> seconds;
    bool round_up;
    const char* text;
};

TEST(ProgressClock, MinutesAndSecondsThenHours) {
    const ClockCase cases[] = {
        {0.0, false, "0:00"},      {59.9, false, "0:59"},        {59.1, true, "1:00"},
        {61.0, false, "1:01"},     {3599.0, false, "59:59"},     {3600.0, false, "1:00:00"},
        {3599.5, true, "1:00:00"}, {36061.0, false, "10:01:01"}, {std::nullopt, false, "-:--"},
        {-1.0, false, "-:--"},
    };
    for (const ClockCase& c : cases)
        EXPECT_EQ(clock_text(c.seconds, c.round_up), c.text)
            << (c.seconds ? *c.seconds : -99) << (c.round_up ? " up" : "");
}

TEST(ProgressRate, UnitsAreCutNotRounded) {
    EXPECT_EQ(rate_text(0u), "0 B/s");
    EXPECT_EQ(rate_text(1023u), "1023 B/s");
    EXPECT_EQ(rate_text(1024u), "1.0 KiB/s");
    EXPECT_EQ(rate_text(2047u), "1.9 KiB/s");  // 1.999: never shown as 2.0
    EXPECT_EQ(rate_text(1048575u), "1023.9 KiB/s");
    EXPECT_EQ(rate_text(1048576u), "1.0 MiB/s");
    EXPECT_EQ(bytes_text(5ull << 30, 6ull << 30), "5.0 of 6.0 GiB");
}

// The whole text, and what a narrower line keeps: the most needed fields that fit.
TEST(ProgressText, KeepsTheMostNeededFieldsThatFit) {
    const uint64_t size = kMiB;
    const uint64_t done = 115200;
    const std::string all = "  10%  0.1 of 1.0 MiB  11.2 KiB/s  0:10 elapsed  1:22 left";
    EXPECT_EQ(progress_text(done, size, 10.0, 11520, 200), all);
    EXPECT_EQ(progress_text(done, size, 10.0, 11520, all.size()), all);
    EXPECT_EQ(progress_text(done, size, 10.0, 11520, all.size() - 1),
              "  10%  0.1 of 1.0 MiB  11.2 KiB/s  1:22 left");
    EXPECT_EQ(progress_text(done, size, 10.0, 11520, 40), "  10%  0.1 of 1.0 MiB  1:22 left");
    // The bytes do not fit, the shorter rate does.
    EXPECT_EQ(progress_text(done, size, 10.0, 11520, 29), "  10%  11.2 KiB/s  1:22 left");
    EXPECT_EQ(progress_text(done, size, 10.0, 11520, 20), "  10%  1:22 left");
    EXPECT_EQ(progress_text(done, size, 10.0, 11520, 10), "  10%");
    EXPECT_EQ(progress_text(done, size, 10.0, 11520, 4), "");
}

TEST(ProgressText, AtTheStartTheRateAndTheTimeLeftAreUnknown) {
    EXPECT_EQ(progress_text(0, 30001, 0.0, 11520, 200),
              "  0%  0.0 of 29.2 KiB  -- B/s  0:00 elapsed  -:-- left");
}

struct DrawCase {
    const char* label;
    int cursor;
    int at;
    const char* text;
    const char* drawn;
};

// The cursor comes back where it was: the next count, CRC or carriage return lands as before.
TEST(ProgressDraw, WritesAfterTheFixedTextErasesTheRestAndPutsTheCursorBack) {
    const DrawCase cases[] = {
        {"FromTheLineStart", 0, 35, "  5%", "\x1b[35C  5%\x1b[K\r"},
        {"AfterTheCount", 5, 52, "  5%", "\x1b[47C  5%\x1b[K\x1b[51D"},
        {"AtTheFixedEnd", 52, 52, "  5%", "  5%\x1b[K\x1b[4D"},
        // Nothing to move is no move: a count of 0 would move the cursor one column.
        {"NothingAtTheFixedEnd", 52, 52, "", "\x1b[K"},
        {"NothingFromTheLineStart", 0, 35, "", "\x1b[35C\x1b[K\r"},
    };
    for (const DrawCase& c : cases) EXPECT_EQ(draw_at(c.cursor, c.at, c.text), c.drawn) << c.label;
}

}  // namespace
}  // namespace orva
