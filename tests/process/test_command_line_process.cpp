// The real program refuses a bad file list before it opens the log or touches a port.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/orva_process.h"
#include "support/scratch_dir.h"

namespace orva {
namespace {

using test::OrvaProcess;
using test::ScratchDir;

TEST(CommandLineProcess, BadFileListsEndBeforeTheLogAndThePort) {
    ScratchDir dir;
    std::vector<std::string> many = {"1", "S"};
    for (int i = 0; i < 51; ++i) many.push_back("F" + std::to_string(i));
    for (int i = 0; i < 51; ++i) dir.write("in/f" + std::to_string(i) + ".dat", "");
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {many, "\nToo many files: at most 50 names, 51 given\n"},
        {{"1", "S", "D:\\IN\\*.DAT"}, "\nToo many files: at most 50 names, 51 given\n"},
        {{"1", "S", "@D:\\NO.LST"}, "File list is D:\\NO.LSTCannot open file list D:\\NO.LST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        OrvaProcess orva;
        std::string error;
        // A port that would fail loudly if the run got as far as opening it.
        ASSERT_TRUE(orva.start(c.args,
                               {"ORVA_DRIVE_D=" + dir.path(), "olog=d:\\run.log",
                                "ORVA_COM1=" + dir.at("no-such-port")},
                               error))
            << error;
        orva.close_stdin();
        EXPECT_EQ(orva.wait_exit(20), 1);
        EXPECT_NE(orva.output().find(c.expected), std::string::npos) << orva.output();
        EXPECT_EQ(orva.output().find("Async Open"), std::string::npos) << orva.output();
        EXPECT_FALSE(std::ifstream(dir.at("RUN.LOG")).good()) << "the log was opened";
    }
}

}  // namespace
}  // namespace orva
