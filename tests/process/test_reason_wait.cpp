// The aborting side's wait for the reason request, with nobody on the other end of the real
// orva-nullmodem: what the console says about it, and a second ESC or Ctrl-C ending it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/nullmodem_process.h"
#include "support/orva_process.h"
#include "support/scratch_dir.h"

namespace orva::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kReasonWaitLine =
    "Waiting up to 21 s for the peer to ask for the reason: ESC (or Ctrl-C) ends the wait now\n";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

enum class Cause { esc, missing_file, bad_log };
enum class Second { esc, ctrl_c };

struct ReasonWaitCase {
    const char* what;
    Cause cause;
    Second second;
};

struct Ended {
    int status = -1;
    std::string console;
    std::string log;  // "<none>" when the run left no log file
    double key_to_exit = 0;
    double run_time = 0;
};

// One sending run in `dir` on end a of a fresh cable, nobody on end b. With `second_key` the
// wait for the request is ended by that key once its first B shows; without, it runs out (the
// tick rate raised 20 times, so that the full wait is quick).
Ended run_once(const ReasonWaitCase& c, const ScratchDir& dir, bool second_key) {
    Ended ended;
    NullModemProcess cable;
    std::string error;
    EXPECT_TRUE(cable.start({"--timeout", "60"}, error)) << error;
    const std::string log_name = second_key ? "KEYED.LOG" : "FULL.LOG";
    const std::string log =
        dir.at(c.cause == Cause::bad_log ? "no-such-dir/" + log_name : log_name);
    std::vector<std::string> env = {"ORVA_COM1=" + cable.name(0), "OLOG=" + log};
    if (!second_key) env.push_back("ORVA_TICK_SCALE=20");
    const std::string file = dir.at(c.cause == Cause::missing_file ? "missing.txt" : "a.txt");
    OrvaProcess orva;
    const auto began = Clock::now();
    EXPECT_TRUE(orva.start({"1", "S", file}, env, error)) << error;
    if (c.cause == Cause::esc) {
        // Calling for a receiver that is not there.
        EXPECT_TRUE(orva.wait_for_output("Est.time", 10)) << orva.output();
        orva.write_stdin("\x1b");
    }
    std::optional<int> status;
    if (second_key) {
        EXPECT_TRUE(orva.wait_for_output(kReasonWaitLine + "B", 10)) << orva.output();
        const auto pressed = Clock::now();
        if (c.second == Second::esc)
            orva.write_stdin("\x1b");
        else
            orva.send_signal(SIGINT);
        status = orva.wait_exit(25);
        ended.key_to_exit = seconds_since(pressed);
    } else {
        status = orva.wait_exit(25);
    }
    ended.run_time = seconds_since(began);
    EXPECT_TRUE(status.has_value()) << orva.output();
    ended.status = status.value_or(-1);
    ended.console = orva.output();
    ended.log = std::filesystem::exists(log) ? read_whole_file(log) : "<none>";
    return ended;
}

// What the console shows from the break on: the line once, then the B marks, byte for byte.
void expect_break_and_marks(const std::string& console, size_t min_marks, size_t max_marks) {
    const std::string head = "\n Sending Break\n    CTS Flow\rHIGH\n" + kReasonWaitLine;
    const size_t at = console.find(head);
    ASSERT_NE(at, std::string::npos) << console;
    EXPECT_EQ(occurrences(console, kReasonWaitLine), 1u) << console;
    const std::string rest = console.substr(at + head.size());
    const size_t marks = rest.find_first_not_of('B');
    EXPECT_GE(marks, min_marks) << console;
    EXPECT_LE(marks, max_marks) << console;
    EXPECT_EQ(rest.substr(marks), "\n") << console;
}

TEST(ReasonWait, ASecondKeyEndsTheUnansweredWaitAtOnceAsTheFullWaitWouldEnd) {
    const ReasonWaitCase cases[] = {
        {"ESC while calling, then ESC again", Cause::esc, Second::esc},
        {"ESC while calling, then Ctrl-C", Cause::esc, Second::ctrl_c},
        {"file to send not found, then ESC", Cause::missing_file, Second::esc},
        {"the log cannot be opened, then Ctrl-C", Cause::bad_log, Second::ctrl_c},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        dir.write("a.txt", "some text\n");
        const Ended full = run_once(c, dir, false);
        expect_break_and_marks(full.console, 21, 21);

        const Ended keyed = run_once(c, dir, true);
        EXPECT_EQ(keyed.status, full.status);
        EXPECT_EQ(keyed.status, 1);
        EXPECT_EQ(keyed.log, full.log);
        expect_break_and_marks(keyed.console, 1, 3);
        EXPECT_LT(keyed.key_to_exit, 1.0);
        EXPECT_LT(keyed.run_time, 10.0);  // the full wait alone is 21 s at this tick rate
    }
}

}  // namespace
}  // namespace orva::test
