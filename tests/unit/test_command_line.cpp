#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/run_ending.h"
#include "platform/dos_files.h"
#include "run/command_line.h"
#include "core/run_context.h"
#include "line/serial_port.h"
#include "support/captured_console.h"
#include "support/scratch_dir.h"
#include "support/test_run.h"

namespace orva {
namespace {

using test::CapturedConsole;
using test::ChangeDirectory;
using test::read_whole_file;
using test::ScratchDir;
using test::TestRun;

// Closes whatever log a test's command line opened.
struct RunWithLog {
    RunContext ctx;
    ~RunWithLog() {
        if (ctx.settings.log_file) std::fclose(ctx.settings.log_file);
    }
};

std::vector<std::string> entries_of(const FileList& list) {
    std::vector<std::string> names;
    for (int i = 0; i < list.entry_count; ++i) names.push_back(list.entry(i));
    return names;
}

TEST(BlockSize, LettersGiveMultiplesOf1024AndAnythingElse15000) {
    struct Case {
        char letter;
        uint16_t size;
    } cases[] = {{'1', 1024},  {'2', 2048},  {'3', 3072},  {'4', 4096},  {'5', 5120},
                 {'6', 6144},  {'7', 7168},  {'8', 8192},  {'9', 9216},  {'A', 10240},
                 {'B', 11264}, {'C', 12288}, {'D', 13312}, {'E', 14336}, {'F', 15000},
                 {'0', 15000}, {'G', 15000}, {'Z', 15000}, {'S', 15000}, {'\0', 15000},
                 {'/', 15000}, {':', 15000}, {'@', 15000}};
    for (const auto& c : cases) EXPECT_EQ(block_size_for(c.letter), c.size) << c.letter;
}

TEST(CommandLine, OptionsOfTheFirstArgument) {
    struct Case {
        const char* first;
        char port_digit;
        char slow_flag;
        char block_letter;
        uint16_t block_size;
    } cases[] = {
        {"1", '1', '0', 'F', 15000},     {"1b", '1', '0', 'F', 15000},
        {"1BE", '1', '0', 'E', 14336},   {"1BF", '1', '0', 'F', 15000},
        {"1BZ", '1', '0', 'Z', 15000},   {"2sb4", '2', '1', '4', 4096},
        {"3B9S", '3', '1', '9', 9216},   {"1BS", '1', '0', 'S', 15000},
        {"S1", 'S', '0', 'F', 15000},    {"s1", 's', '0', 'F', 15000},
        {"1ba", '1', '0', 'A', 10240},   {"1bb", '1', '0', 'B', 11264},
        {"1B4XB5", '1', '0', '5', 5120}, {"1sxyzS", '1', '1', 'F', 15000},
        {"4b1s", '4', '1', '1', 1024},   {"1BBS", '1', '1', 'B', 11264},
        {"", '\0', '0', 'F', 15000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        RunContext ctx;
        ctx.args = {c.first, "S"};
        read_command_line(ctx);
        EXPECT_EQ(ctx.settings.port_digit, c.port_digit);
        EXPECT_EQ(ctx.settings.slow_flag, c.slow_flag);
        EXPECT_EQ(ctx.settings.block_letter, c.block_letter);
        EXPECT_EQ(block_size_for(ctx.settings.block_letter), c.block_size);
    }
}

TEST(CommandLine, ActionIsTheFirstCharacterUpperCased) {
    struct Case {
        const char* second;
        char action;
    } cases[] = {{"S", 'S'},       {"Send", 'S'}, {"send", 'S'}, {"Read", 'R'}, {"r", 'R'},
                 {"rubbish", 'R'}, {"x", 'X'},    {"?", '?'},    {"", '\0'}};
    for (const auto& c : cases) {
        RunContext ctx;
        ctx.args = {"1", c.second};
        read_command_line(ctx);
        EXPECT_EQ(ctx.settings.action, c.action) << c.second;
    }
}

TEST(CommandLine, NoFileArgumentLeavesAnEmptyList) {
    for (const char* action : {"S", "R"}) {
        RunContext ctx;
        ctx.args = {"1", action};
        read_command_line(ctx);
        EXPECT_EQ(ctx.files.entry_count, 0) << action;
        EXPECT_EQ(ctx.files.entry(0), "") << action;
        EXPECT_EQ(ctx.settings.log_state, 0);
        EXPECT_EQ(ctx.settings.log_file, nullptr);
    }
}

TEST(CommandLine, FileArgumentsAreUpperCasedLettersOnly) {
    RunContext ctx;
    ctx.args = {"1", "s", "a.txt", "Dir\\b.TxT", "c:/x_y/m\xc3\xa4-1.c", "OUT\\"};
    read_command_line(ctx);
    EXPECT_EQ(entries_of(ctx.files),
              (std::vector<std::string>{"A.TXT", "DIR\\B.TXT", "C:/X_Y/M\xc3\xa4-1.C", "OUT\\"}));
}

TEST(CommandLine, OlogNameIsMatchedInAnyCaseAndItsValueUpperCased) {
    struct Case {
        std::vector<std::string> environment;
        uint8_t log_state;  // after the (failing) open: 2 when OLOG was found
        const char* log_name;
    } cases[] = {
        {{"PATH=/bin", "olog=c:\\log\\xfer.txt"}, 2, "C:\\LOG\\XFER.TXT"},
        {{"Olog=q:\\A=B"}, 2, "Q:\\A"},  // the value ends at the next equals sign
        {{"OLOGX=q:\\no", "XOLOG=q:\\no", "OLOG=q:\\first", "olog=q:\\second"}, 2, "Q:\\FIRST"},
        {{"OLOG="}, 2, ""},
        {{"OLOG"}, 2, ""},
        {{"PATH=/bin", "HOME=/root"}, 0, ""},
        {{}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_name);
        RunWithLog run;
        CapturedConsole console(run.ctx);
        run.ctx.args = {"1", "S"};
        run.ctx.environment = c.environment;
        read_command_line(run.ctx);
        EXPECT_EQ(run.ctx.settings.log_name, c.log_name);
        EXPECT_EQ(run.ctx.settings.log_state, c.log_state);
        EXPECT_EQ(run.ctx.settings.log_file, nullptr);
        EXPECT_EQ(console.text(), "") << "a failed log open prints nothing";
    }
}

TEST(CommandLine, LogIsOpenedForAppendingUnderItsUpperCasedName) {
    ScratchDir dir;
    dir.write("orva.log", "earlier\n");
    {
        RunWithLog run;
        run.ctx.args = {"1", "R"};
        run.ctx.environment = {"ORVA_DRIVE_L=" + dir.path(), "olog=l:\\orva.log"};
        read_command_line(run.ctx);
        EXPECT_EQ(run.ctx.settings.log_name, "L:\\ORVA.LOG");
        EXPECT_EQ(run.ctx.settings.log_state, 1);
        ASSERT_NE(run.ctx.settings.log_file, nullptr);
        std::fputs("later\n", run.ctx.settings.log_file);
    }
    // The existing lower-case log was appended to; no second log was made.
    EXPECT_EQ(read_whole_file(dir.at("orva.log")), "earlier\nlater\n");
    EXPECT_EQ(read_whole_file(dir.at("ORVA.LOG")), "");

    RunWithLog fresh;
    fresh.ctx.args = {"1", "R"};
    fresh.ctx.environment = {"ORVA_DRIVE_L=" + dir.path(), "OLOG=L:\\NEW\\..\\X.LOG"};
    read_command_line(fresh.ctx);
    EXPECT_EQ(fresh.ctx.settings.log_state, 2) << "a directory that does not exist";

    RunWithLog created;
    created.ctx.args = {"1", "R"};
    created.ctx.environment = {"ORVA_DRIVE_L=" + dir.path(), "OLOG=L:\\NEW.LOG"};
    read_command_line(created.ctx);
    EXPECT_EQ(created.ctx.settings.log_state, 1);
    EXPECT_NE(created.ctx.settings.log_file, nullptr);
    EXPECT_EQ(read_whole_file(dir.at("NEW.LOG")), "") << "nothing is written when it opens";
}

class ListFileTest : public ::testing::Test {
  protected:
    // Reads the command line 1 S @<list> plus extra arguments; returns what it printed.
    std::string run_with_list(const std::string& content,
                              const std::vector<std::string>& extra = {}) {
        std::string path = dir.write("names.lst", content);
        ctx.args = {"1", "S", "@" + path};
        ctx.args.insert(ctx.args.end(), extra.begin(), extra.end());
        CapturedConsole console(ctx);
        read_command_line(ctx);
        EXPECT_EQ(ctx.settings.list_name, path);
        return console.text();
    }

    ScratchDir dir;
    RunContext ctx;
};

TEST_F(ListFileTest, ThreeLinesWithBlankAndCommaGiveFourNames) {
    for (const char* content :
         {"A.TXT B.TXT\n\nC.TXT,D.TXT\n", "A.TXT B.TXT\n\nC.TXT,D.TXT",
          "A.TXT B.TXT\r\n\r\nC.TXT,D.TXT\r\n", "\t A.TXT,,B.TXT \n\n\nC.TXT ,\tD.TXT,\n\n"}) {
        SCOPED_TRACE(content);
        ctx = RunContext();
        std::string printed = run_with_list(content, {"X", "Y"});
        EXPECT_EQ(printed, "File list is " + dir.at("names.lst"));
        EXPECT_EQ(entries_of(ctx.files),
                  (std::vector<std::string>{"A.TXT", "B.TXT", "C.TXT", "D.TXT"}));
        EXPECT_EQ(ctx.files.entry_count, 4);
    }
}

TEST_F(ListFileTest, NamesKeepTheirCaseAndAreNeverExpanded) {
    dir.write("a.c", "");
    std::string pattern = dir.path() + "/*.c";
    run_with_list("lower.txt Mixed.Txt " + pattern + " ?.c\n");
    EXPECT_EQ(entries_of(ctx.files),
              (std::vector<std::string>{"lower.txt", "Mixed.Txt", pattern, "?.c"}));
}

TEST_F(ListFileTest, AVeryLongLineIsReadWhole) {
    // A name that straddles the 4049th character, and one far longer than any line buffer.
    std::string straddling = "STRADDLE" + std::string(30, 'X') + ".TXT";
    std::string huge(9000, 'N');
    run_with_list(std::string(4030, ' ') + straddling + " " + huge + "\nLAST.TXT");
    EXPECT_EQ(entries_of(ctx.files), (std::vector<std::string>{straddling, huge, "LAST.TXT"}));
}

TEST_F(ListFileTest, EmptyListGivesAnEmptyBatch) {
    run_with_list("\n \n,\t\n");
    EXPECT_EQ(ctx.files.entry_count, 0);
    EXPECT_EQ(ctx.files.entry(0), "");
}

TEST_F(ListFileTest, FiftyNamesFitTheTable) {
    std::string content;
    for (int i = 0; i < kMaxFiles; ++i) content += "F" + std::to_string(i) + ".BIN\n";
    run_with_list(content);
    EXPECT_EQ(ctx.files.entry_count, kMaxFiles);
    EXPECT_EQ(ctx.files.entry(49), "F49.BIN");
}

TEST(CommandLineWildcards, PatternsTheShellLeftAreExpandedHere) {
    ScratchDir dir;
    dir.write("one.c", "");
    dir.write("Two.C", "");
    dir.write(".hidden.c", "");
    dir.write("three.h", "");
    dir.make_dir("sub.c");
    ChangeDirectory here(dir.path());
    RunContext ctx;
    ctx.args = {"1", "S", "*.c", "sub.c\\*.c", "three.?", "*.none", "plain.txt"};
    read_command_line(ctx);
    // Sorted by the names on disk, then upper-cased like any other argument.
    EXPECT_EQ(entries_of(ctx.files), (std::vector<std::string>{"TWO.C", "ONE.C", "SUB.C\\*.C",
                                                               "THREE.H", "*.NONE", "PLAIN.TXT"}));
}

TEST(CommandLineWildcards, ExpansionKeepsTheDrivePart) {
    ScratchDir dir;
    dir.write("IN/x.zip", "");
    dir.write("IN/y.zip", "");
    RunContext ctx;
    ctx.environment = {"ORVA_DRIVE_G=" + dir.path()};
    ctx.args = {"1", "S", "g:\\in\\*.ZIP"};
    read_command_line(ctx);
    EXPECT_EQ(entries_of(ctx.files), (std::vector<std::string>{"G:\\IN\\X.ZIP", "G:\\IN\\Y.ZIP"}));
}

TEST(CommandLineWildcards, FiftyNamesAfterExpansionFit) {
    ScratchDir dir;
    for (int i = 0; i < 49; ++i) dir.write("f" + std::to_string(i) + ".dat", "");
    ChangeDirectory here(dir.path());
    RunContext ctx;
    ctx.args = {"1", "S", "FIRST.TXT", "*.DAT"};
    read_command_line(ctx);
    EXPECT_EQ(ctx.files.entry_count, 50);
    EXPECT_EQ(ctx.files.entry(0), "FIRST.TXT");
}

// Descriptors open in this process, to show that an ending leaves none behind.
size_t open_descriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST(CommandLineEndings, FewerThanTwoArgumentsShowTheUsage) {
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"1"}}) {
        TestRun t;
        t.ctx.args = args;
        EXPECT_EQ(t.run(read_command_line), 1);
        EXPECT_NE(t.console().find("ORVA"), std::string::npos) << t.console();
        EXPECT_EQ(t.ctx.settings.action, '\0') << "nothing after the count is read";
    }
}

TEST(CommandLineEndings, AListFileThatCannotBeOpenedEndsWithCode50) {
    ScratchDir dir;
    for (std::string list : {dir.at("missing.lst"), dir.path(), std::string()}) {
        SCOPED_TRACE(list);
        TestRun t;
        t.ctx.args = {"1", "S", "@" + list};
        t.ctx.environment = {"ORVA_DRIVE_L=" + dir.path(), "OLOG=L:\\RUN.LOG"};
        EXPECT_EQ(t.run(read_command_line), 1);
        EXPECT_EQ(t.console().rfind("File list is " + list, 0), 0u) << t.console();
        EXPECT_NE(t.console().find("Cannot open file list " + list), std::string::npos)
            << t.console();
        EXPECT_EQ(t.ctx.settings.log_file, nullptr);
        EXPECT_FALSE(DosFiles({}).exists(dir.at("RUN.LOG"))) << "the log is not opened";
    }
}

TEST(CommandLineEndings, MoreThanFiftyNamesAreRefusedBeforeAnythingIsOpened) {
    ScratchDir dir;
    std::vector<std::string> many = {"1", "S"};
    for (int i = 0; i < 51; ++i) many.push_back("F" + std::to_string(i));
    std::string list;
    for (int i = 0; i < 60; ++i) list += "L" + std::to_string(i) + (i % 7 ? " " : "\n");
    for (int i = 0; i < 51; ++i) dir.write("w" + std::to_string(i) + ".dat", "");
    struct Case {
        std::vector<std::string> args;
        int given;
    } cases[] = {
        {many, 51},
        {{"1", "S", "@" + dir.write("many.lst", list)}, 60},
        {{"1", "R", dir.path() + "/*.DAT"}, 51},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        TestRun t;
        t.ctx.args = c.args;
        t.ctx.environment = {"ORVA_DRIVE_L=" + dir.path(), "OLOG=L:\\RUN.LOG"};
        size_t descriptors = open_descriptors();
        EXPECT_EQ(t.run(read_command_line), 1);
        EXPECT_EQ(open_descriptors(), descriptors) << "the list file is closed";
        EXPECT_NE(t.console().find("\nToo many files: at most 50 names, " +
                                   std::to_string(c.given) + " given\n"),
                  std::string::npos)
            << t.console();
        EXPECT_EQ(t.ctx.files.entry_count, 0) << "the table is not filled";
        EXPECT_EQ(t.ctx.settings.log_file, nullptr);
        EXPECT_FALSE(DosFiles({}).exists(dir.at("RUN.LOG"))) << "the log is not opened";
    }
}

}  // namespace
}  // namespace orva
