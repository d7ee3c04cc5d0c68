// The real program with too few arguments: banner, usage text, status 1, and no wait for a key
// when stdin is not a terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/orva_process.h"

namespace orva {
namespace {

using test::OrvaProcess;

size_t count_lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

struct UsageCase {
    const char* what;
    std::vector<std::string> args;
    bool stdin_at_end;  // false: an open pipe that never brings a key
};

TEST(OrvaUsage, TooFewArgumentsShowBannerAndUsageAndExitOneWithoutWaiting) {
    const std::string banner = "\nORVA file transfer protocal BETA ver 4.18";
    const UsageCase cases[] = {
        {"no arguments, stdin at its end", {}, true},
        {"no arguments, stdin an open pipe", {}, false},
        {"one argument", {"1"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OrvaProcess orva;
        std::string error;
        ASSERT_TRUE(orva.start(c.args, {}, error)) << error;
        if (c.stdin_at_end) orva.close_stdin();
        // A wait for a key would hold it here until killed.
        auto status = orva.wait_exit(10);
        ASSERT_TRUE(status.has_value()) << "still waiting:\n" << orva.output();
        EXPECT_EQ(*status, 1) << orva.errors();
        const std::string& out = orva.output();
        EXPECT_TRUE(out.starts_with(banner + "A streaming file transfer program")) << out;
        EXPECT_EQ(count_lines(out), 41u);  // the banner's leading line end and 40 lines
        EXPECT_NE(out.find("\n PRESS ANY KEY TO CONTINE\n  Action values  Send/Read\n"),
                  std::string::npos);
        EXPECT_TRUE(out.ends_with("\n" + std::string(52, '*') + "\n")) << out;
        EXPECT_EQ(orva.errors(), "");
    }
}

// A tick scale that is no positive number is refused before anything else happens, with a
// clear message, so a terminal is never left in raw mode by a crash.
TEST(OrvaUsage, ABadTickScaleIsRefusedWithAClearMessageAndStatusOne) {
    for (const char* value : {"fast", "0", "-3", "20x"}) {
        SCOPED_TRACE(value);
        OrvaProcess orva;
        std::string error;
        ASSERT_TRUE(orva.start({"1", "X"}, {std::string("ORVA_TICK_SCALE=") + value}, error))
            << error;
        orva.close_stdin();
        auto status = orva.wait_exit(10);
        ASSERT_TRUE(status.has_value()) << orva.output();
        EXPECT_EQ(*status, 1);
        EXPECT_EQ(orva.errors(), std::string("ORVA_TICK_SCALE must be a positive number, not \"") +
                                     value + "\"\n");
        EXPECT_EQ(orva.output(), "");
    }
}

}  // namespace
}  // namespace orva
