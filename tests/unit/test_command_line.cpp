#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/run_context.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "platform/dos_files.h"
#include "run/command_line.h"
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
    ~RunWithLog() {}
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
        bool slow;
        char block_letter;
        uint16_t block_size;
    } cases[] = {
        {"1", '1', false, 'F', 15000},     {"1b", '1', false, 'F', 15000},
        {"1BE", '1', false, 'E', 14336},   {"1BF", '1', false, 'F', 15000},
        {"1BZ", '1', false, 'Z', 15000},   {"2sb4", '2', true, '4', 4096},
        {"3B9S", '3', true, '9', 9216},    {"1BS", '1', false, 'S', 15000},
        {"S1", 'S', false, 'F', 15000},    {"s1", 's', false, 'F', 15000},
        {"1ba", '1', false, 'A', 10240},   {"1bb", '1', false, 'B', 11264},
        {"1B4XB5", '1', false, '5', 5120}, {"1sxyzS", '1', true, 'F', 15000},
        {"4b1s", '4', true, '1', 1024},    {"1BBS", '1', true, 'B', 11264},
        {"", '\0', false, 'F', 15000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        RunContext ctx;
        ctx.args = {c.first, "S"};
        read_command_line(ctx);
        EXPECT_EQ(ctx.settings.port_digit, c.port_digit);
        EXPECT_EQ(ctx.settings.slow, c.slow);
        EXPECT_EQ(ctx.settings.block_letter, c.block_letter);
        EXPECT_EQ(block_size_for(ctx.settings.block_letter), c.block_size);
    }
}

TEST(CommandLine, ActionIsTheFirstCharacterUpperCased) {
    struct Case {
        const char* second;
        Action action;
    } cases[] = {{"S", Action::send},       {"Send", Action::send}, {"send", Action::send},
                 {"Read", Action::receive}, {"r", Action::receive}, {"rubbish", Action::receive},
                 {"x", Action::other},      {"?", Action::other},   {"", Action::other}};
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
        EXPECT_EQ(ctx.settings.log_state, LogState::not_named);
        EXPECT_FALSE(ctx.settings.log.is_open());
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
        LogState log_state;  // after the (failing) open: failed when OLOG was found
        const char* log_name;
    } cases[] = {
        {{"PATH=/bin", "olog=c:\\log\\xfer.txt"}, LogState::failed, "C:\\LOG\\XFER.TXT"},
        {{"Olog=q:\\A=B"}, LogState::failed, "Q:\\A"},  // the value ends at the next equals sign
        {{"OLOGX=q:\\no", "XOLOG=q:\\no", "OLOG=q:\\first", "olog=q:\\second"},
         LogState::failed,
         "Q:\\FIRST"},
        {{"OLOG="}, LogState::failed, ""},
        {{"OLOG"}, LogState::failed, ""},
        {{"PATH=/bin", "HOME=/root"}, LogState::not_named, ""},
        {{}, LogState::not_named, ""},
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
        EXPECT_FALSE(run.ctx.settings.log.is_open());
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
        EXPECT_EQ(run.ctx.settings.log_state, LogState::named);
        ASSERT_TRUE(run.ctx.settings.log.is_open());
        std::fputs("later\n", run.ctx.settings.log.stream());
    }
    // The existing lower-case log was appended to; no second log was made.
    EXPECT_EQ(read_whole_file(dir.at("orva.log")), "earlier\nlater\n");
    EXPECT_EQ(read_whole_file(dir.at("ORVA.LOG")), "");

    RunWithLog fresh;
    fresh.ctx.args = {"1", "R"};
    fresh.ctx.environment = {"ORVA_DRIVE_L=" + dir.path(), "OLOG=L:\\NEW\\..\\X.LOG"};
    read_command_line(fresh.ctx);
    EXPECT_EQ(fresh.ctx.settings.log_state, LogState::failed) << "a directory that does not exist";

    RunWithLog created;
    created.ctx.args = {"1", "R"};
    created.ctx.environment = {"ORVA_DRIVE_L=" + dir.path(), "OLOG=L:\\NEW.LOG"};
    read_command_line(created.ctx);
    EXPECT_EQ(created.ctx.settings.log_state, LogState::named);
    EXPECT_TRUE(created.ctx.settings.log.is_open());
    EXPECT_EQ(read_whole_file(dir.at("NEW.LOG")), "") << "nothing is written when it opens";
}

class ListFileTest : public ::testing::Test {
  protected:
    // Reads the command line 1 S @<list> plus extra arguments; returns what it printed.
    std::string run_with_list(const std::string& content,
                              const std::vector<std::string>& extra = {}) {
        return run_with_list(ctx, content, extra);
    }
    std::string run_with_list(RunContext& run, const std::string& content,
                              const std::vector<std::string>& extra) {
        std::string path = dir.write("names.lst", content);
        run.args = {"1", "S", "@" + path};
        run.args.insert(run.args.end(), extra.begin(), extra.end());
        CapturedConsole console(run);
        read_command_line(run);
        EXPECT_EQ(run.settings.list_name, path);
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
        RunContext fresh;
        std::string printed = run_with_list(fresh, content, {"X", "Y"});
        EXPECT_EQ(printed, "File list is " + dir.at("names.lst"));
        EXPECT_EQ(entries_of(fresh.files),
                  (std::vector<std::string>{"A.TXT", "B.TXT", "C.TXT", "D.TXT"}));
        EXPECT_EQ(fresh.files.entry_count, 4);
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

// DOS editors end a text file with ^Z: the list ends there, whatever follows it.
TEST_F(ListFileTest, ADosEndOfTextEndsTheList) {
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::string> names;
    } cases[] = {
        {"after_crlf", "A.TXT B.TXT\r\n\x1a", {"A.TXT", "B.TXT"}},
        {"after_lf", "A.TXT\nB.TXT\n\x1a", {"A.TXT", "B.TXT"}},
        {"right_after_a_name", "A.TXT B.TXT\x1a", {"A.TXT", "B.TXT"}},
        {"in_the_middle", "A.TXT\r\n\x1a\r\nB.TXT\r\n", {"A.TXT"}},
        {"inside_a_name",
         "A.TXT\x1a"
         "B.TXT C.TXT",
         {"A.TXT"}},
        {"padding_after_it", "A.TXT\r\n\x1a\x1a\x1a garbage\x1a", {"A.TXT"}},
        {"alone", "\x1a", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunContext fresh;
        run_with_list(fresh, c.content, {});
        EXPECT_EQ(entries_of(fresh.files), c.names);
    }
}

// The receiver would refuse the second file of a pair after the first had gone: refused here,
// before the log or any port is opened.
TEST(CommandLineEndings, TwoNamesThatTravelAsOneAreRefusedBeforeAnythingIsOpened) {
    ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"1", "S", "out/report_2024.txt", "out/report_2025.txt"},
         "\nName clash: OUT/REPORT_2024.TXT and OUT/REPORT_2025.TXT would both be sent as "
         "REPORT_2.TXT\n"},
        {{"1", "S", "@" + dir.write("clash.lst", "a.txt\r\nd1/Same.Bin\r\nd2/same.bin\r\n")},
         "\nName clash: d1/Same.Bin and d2/same.bin would both be sent as SAME.BIN\n"},
        {{"1", "S", "@" + dir.write("control.lst", "\x01x.txt X\x9b.TXT \x01X.TXT")},
         "\nName clash: \\x01x.txt and \\x01X.TXT would both be sent as \\x01X.TXT\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        TestRun t;
        t.ctx.args = c.args;
        t.ctx.environment = {"ORVA_DRIVE_L=" + dir.path(), "OLOG=L:\\RUN.LOG"};
        EXPECT_EQ(t.run(read_command_line), 1);
        EXPECT_NE(t.console().find(c.said), std::string::npos) << t.console();
        EXPECT_EQ(t.console().find_first_of("\x01\x9b"), std::string::npos) << t.console();
        EXPECT_EQ(t.ctx.files.entry_count, 0) << "the table is not filled";
        EXPECT_FALSE(t.ctx.settings.log.is_open());
        EXPECT_FALSE(DosFiles({}).exists(dir.at("RUN.LOG"))) << "the log is not opened";
    }
}

// A name travels in the DOS code page: one with a character that page lacks, or one that is no
// UTF-8 at all, is refused before the log or any port is opened, naming the file and the
// character (or byte).
TEST(CommandLineEndings, ANameTheDosCodePageCannotCarryIsRefusedBeforeAnythingIsOpened) {
    ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"1", "S", "ok.txt", "\u20AC.txt"},
         "\nName cannot be sent: \xE2\\x82\xAC.TXT holds U+20AC, which DOS names cannot carry\n"},
        {{"1", "S", "dir/\u6587\u5B57.txt"},
         "\nName cannot be sent: DIR/\xE6\\x96\\x87\xE5\xAD\\x97.TXT holds U+6587, which DOS names "
         "cannot carry\n"},
        {{"1", "S", "@" + dir.write("raw.lst", "a.txt CAF\x90.TXT")},
         "\nName cannot be sent: CAF\\x90.TXT is not UTF-8 (byte 0x90)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        TestRun t;
        t.ctx.args = c.args;
        t.ctx.environment = {"ORVA_DRIVE_L=" + dir.path(), "OLOG=L:\\RUN.LOG"};
        EXPECT_EQ(t.run(read_command_line), 1);
        EXPECT_NE(t.console().find(c.said), std::string::npos) << t.console();
        EXPECT_NE(t.console().find("DOS names carry the characters of code page 437 only"),
                  std::string::npos)
            << t.console();
        EXPECT_EQ(t.ctx.files.entry_count, 0) << "the table is not filled";
        EXPECT_FALSE(t.ctx.settings.log.is_open());
        EXPECT_FALSE(DosFiles({}).exists(dir.at("RUN.LOG"))) << "the log is not opened";
    }
}

// What the code page has is sent; a receiver's own names are local and never refused.
TEST(CommandLineEndings, NamesTheDosCodePageCarriesAndReceiversNamesArePassed) {
    struct Case {
        std::vector<std::string> args;
        int8_t count;
    } cases[] = {
        {{"1", "S", "caf\u00E9.txt", "\u00DCBER.\u00A2", "d\u20AC/\u6587/plain.txt"}, 3},
        {{"1", "R", "\u20AC/"}, 1},
        {{"1", "R", "\u6587.txt", "CAF\x90.TXT"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[2]);
        TestRun t;
        t.ctx.args = c.args;
        EXPECT_EQ(t.run(read_command_line), std::nullopt) << t.console();
        EXPECT_EQ(t.ctx.files.entry_count, c.count);
        EXPECT_EQ(t.console().find("cannot be sent"), std::string::npos) << t.console();
    }
}

// The same names are no clash for a receiver (they are where it stores the files), nor are
// names that differ in their first eight characters or their extension.
TEST(CommandLineEndings, NamesThatTravelApartOrAreReceivedUnderArePassed) {
    struct Case {
        std::vector<std::string> args;
        int8_t count;
    } cases[] = {
        {{"1", "R", "report_2024.txt", "report_2025.txt"}, 2},
        {{"1", "S", "report_1.txt", "report_2.txt", "report_1.doc"}, 3},
        {{"1", "S", "this_is_a_very_long_file_name.data"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[2]);
        TestRun t;
        t.ctx.args = c.args;
        EXPECT_EQ(t.run(read_command_line), std::nullopt) << t.console();
        EXPECT_EQ(t.ctx.files.entry_count, c.count);
        EXPECT_EQ(t.console().find("Name clash"), std::string::npos) << t.console();
    }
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
        EXPECT_EQ(t.ctx.settings.action, Action::other) << "nothing after the count is read";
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
        EXPECT_FALSE(t.ctx.settings.log.is_open());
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
        EXPECT_FALSE(t.ctx.settings.log.is_open());
        EXPECT_FALSE(DosFiles({}).exists(dir.at("RUN.LOG"))) << "the log is not opened";
    }
}

}  // namespace
}  // namespace orva
