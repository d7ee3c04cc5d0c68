#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "core/run_context.h"
#include "exit/error_table.h"
#include "line/serial_port.h"
#include "support/captured_console.h"
#include "support/test_run.h"

namespace orva {
namespace {

using test::CapturedConsole;

// The context's values that fill the formats' one conversion.
constexpr const char* kName = "D:\\IN\\DATA.ZIP";
constexpr const char* kList = "FILES.LST";
constexpr const char* kPort = "3";

RunContext& context_with_names(RunContext& ctx) {
    ctx.batch.local_path = kName;
    ctx.settings.list_name = kList;
    ctx.settings.port_index = 2;  // COM3
    return ctx;
}

// What the conversion of a format stands for, put in by hand: an oracle apart from printf.
std::string filled(const std::string& format, TextArgument argument, int code) {
    const char* conversion = nullptr;
    std::string value;
    switch (argument) {
        case TextArgument::none:
            return format;
        case TextArgument::file_name:
            conversion = "%s", value = kName;
            break;
        case TextArgument::list_name:
            conversion = "%s", value = kList;
            break;
        case TextArgument::port_number:
            conversion = "%d", value = kPort;
            break;
        case TextArgument::code:
            conversion = "%d", value = std::to_string(code);
            break;
    }
    std::string text = format;
    const size_t at = text.find(conversion);
    if (at == std::string::npos) return "(no " + std::string(conversion) + " in the format)";
    return text.replace(at, 2, value);
}

// The conversions in a format, each as its two characters.
std::vector<std::string> conversions_in(const char* format) {
    std::vector<std::string> found;
    const std::string text = format ? format : "";
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 2))
        found.push_back(text.substr(at, 2));
    return found;
}

std::vector<std::string> conversions_for(TextArgument argument) {
    switch (argument) {
        case TextArgument::none:
            return {};
        case TextArgument::file_name:
        case TextArgument::list_name:
            return {"%s"};
        case TextArgument::port_number:
        case TextArgument::code:
            return {"%d"};
    }
    return {"?"};
}

TEST(ErrorTable, EveryRowHasACodeOfItsOwnThatFindsIt) {
    std::set<int> seen;
    for (const ErrorEntry& row : error_entries()) {
        EXPECT_TRUE(seen.insert(row.code).second) << "code " << row.code << " has two rows";
        EXPECT_EQ(as_error_code(row.code), row.code) << "code " << row.code << " is not 8-bit";
        EXPECT_EQ(&error_entry(row.code), &row) << "code " << row.code;
        EXPECT_EQ(&error_entry(row.code + 256), &row) << "code " << row.code << " read as 8-bit";
    }
    // Every other code finds the entry for codes without a text.
    const ErrorEntry& other = error_entry(10);
    for (int code = -128; code < 128; ++code) {
        if (!seen.contains(code)) {
            EXPECT_EQ(&error_entry(code), &other) << "code " << code;
        }
    }
}

TEST(ErrorTable, EveryCodeTheProgramRaisesHasARow) {
    for (int code : {kCodeNormalEnd, kCodeUsage, kCodeBadPort, kCodeFileNotFound, kCodeNoCarrier,
                     kCodeTimedOut, kCodeNoSync, kCodeLogFailed, kCodeExists, kCodeCannotCreate,
                     kCodeNoRoom, kCodeFlushError, kCodeReadError, kCodeTransferError, kCodeEsc,
                     kCodeHeaderCrc, kCodeSizeMismatch, kCodeListFile, kCodeNoPort})
        EXPECT_EQ(error_entry(code).code, code) << "code " << code << " has no text of its own";
}

// A format whose conversion does not match its argument would print garbage, or worse.
TEST(ErrorTable, EachFormatHasTheOneConversionItsArgumentFills) {
    for (const ErrorEntry& row : error_entries()) {
        EXPECT_EQ(conversions_in(row.console_text), conversions_for(row.console_argument))
            << "console text of code " << row.code;
        EXPECT_EQ(conversions_in(row.log_text), conversions_for(row.log_argument))
            << "log text of code " << row.code;
    }
    const ErrorEntry& other = error_entry(10);
    EXPECT_EQ(conversions_in(other.console_text), conversions_for(other.console_argument));
    EXPECT_EQ(conversions_in(other.log_text), conversions_for(other.log_argument));
}

// Each row through the real path: what the console and the log get is the row's text with its
// argument put in, and a newline after it on the console when the row is a line.
TEST(ErrorTable, EveryRowPrintsItsOwnTextThroughTheConsoleAndTheLog) {
    for (const ErrorEntry& row : error_entries()) {
        if (!row.console_text) continue;  // the usage text, below
        RunContext ctx;
        context_with_names(ctx);
        CapturedConsole console(ctx);
        write_console_text(ctx, row.code);
        EXPECT_EQ(console.text(), filled(row.console_text, row.console_argument, row.code) +
                                      (row.as_line ? "\n" : ""))
            << "code " << row.code;
        EXPECT_EQ(log_text(ctx, row.code),
                  row.log_text ? filled(row.log_text, row.log_argument, row.code) : "")
            << "code " << row.code;
    }
}

// One case for each way the table is printed, byte for byte.
struct PathCase {
    const char* path;
    int code;
    const char* console;  // as written, newline included
    const char* log;      // empty: nothing logged
    bool announced;
    int status;
};

// clang-format off
const PathCase kPaths[] = {
    {"the normal end: as is, no log, status 0", 0, "N Normal End", "", false, 0},
    {"a line, no log", 2, "Com port must be 1 2 3 4(standard types)   \n", "", false, 1},
    {"a line, the log names the file", 4, "File not found             \n", "\nFile not found D:\\IN\\DATA.ZIP", true, 1},
    {"a line, the same fixed text logged", 44, "CRC header error          \n", "\nCRC header error          ", true, 1},
    {"the port number, newline in the text", 6, "Error opening Com port=3\n", "\nError opening Com port=3\n", false, 1},
    {"the list's name, as is", 50, "Cannot open file list FILES.LST  ", "\nCannot open file list FILES.LST  ", true, 1},
    {"a log worded apart from the console", 60, "\nCom port requested does not exist", "\nCom Port requested does not requested", false, 1},
    {"no text of its own", 42, "Unknown error 42\n", "\nUnknown error 42\n", false, 1},
    {"no text, the top of the range", 127, "Unknown error 127\n", "\nUnknown error 127\n", false, 1},
    {"no text, negative", -128, "Unknown error -128\n", "\nUnknown error -128\n", false, 1},
    {"no text, read as signed 8-bit", 200, "Unknown error -56\n", "\nUnknown error -56\n", false, 1},
};
// clang-format on

TEST(ErrorTable, EachWayOfPrintingByteForByte) {
    for (const auto& c : kPaths) {
        RunContext ctx;
        context_with_names(ctx);
        CapturedConsole console(ctx);
        write_console_text(ctx, c.code);
        EXPECT_EQ(console.text(), c.console) << c.path;
        EXPECT_EQ(log_text(ctx, c.code), c.log) << c.path;
        EXPECT_EQ(is_announced(c.code), c.announced) << c.path;
        EXPECT_EQ(exit_status_for(c.code), c.status) << c.path;
    }
}

TEST(ErrorTable, LogTextGoesToTheOpenLogAndIsFlushed) {
    RunContext ctx;
    context_with_names(ctx);
    char* buffer = nullptr;
    size_t size = 0;
    ctx.settings.log.adopt(open_memstream(&buffer, &size));
    write_log_text(ctx, 13);
    // Flushed by the write itself: the stream's buffer is already up to date.
    EXPECT_EQ(std::string(buffer, size), "\nFile already exist  D:\\IN\\DATA.ZIP");
    write_log_text(ctx, 0);  // nothing to log
    EXPECT_EQ(std::string(buffer, size), "\nFile already exist  D:\\IN\\DATA.ZIP");
    ctx.settings.log.close();
    std::free(buffer);
}

TEST(ErrorTable, LongNamesAreNotCut) {
    RunContext ctx;
    ctx.batch.local_path = std::string(600, 'X');
    EXPECT_EQ(log_text(ctx, 4), "\nFile not found " + std::string(600, 'X'));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "text does not end with a newline";
    return lines;
}

TEST(Usage, FortyLinesEachEndedByANewline) {
    RunContext ctx;
    CapturedConsole console(ctx);
    write_console_text(ctx, 1);
    const auto lines = lines_of(console.text());
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(lines[0], "A streaming file transfer program for Error correcting modems");
    EXPECT_EQ(lines[1], " ");
    EXPECT_EQ(lines[13], "  Buffer value B1,B2,B3,B4,B5,B6,B7,B8,B9,BA,BB,BC,BD,BE ");
    EXPECT_EQ(lines[19], " PRESS ANY KEY TO CONTINE");
    EXPECT_EQ(lines[20], "  Action values  Send/Read");
    EXPECT_EQ(lines[32], " ORVA 1    S  d:\\temp\\Data.zip  Send one file ");
    EXPECT_EQ(lines[33], " ORVA 1sb4 R G:\\TEMP\\  read files from Com1 into the path specified");
    EXPECT_EQ(lines[38], "     Use Com2 send the files upto 50 in filelist.dat");
    EXPECT_EQ(lines[39], std::string(52, '*'));
    EXPECT_EQ(log_text(ctx, 1), "");
    EXPECT_EQ(exit_status_for(1), 1);
}

TEST(Usage, NoWaitWhenNobodyIsAtTheKeyboard) {
    test::TestRun t;  // stdin not a terminal (or at its end): no key will ever come
    write_usage(t.ctx);
    EXPECT_EQ(t.keyboard.checks, 0);
    EXPECT_EQ(t.clock.waits, 0u);
    EXPECT_EQ(lines_of(t.console()).size(), 40u);
}

TEST(Usage, AtATerminalWaitsAfterLineTwentyUntilAKeyAndLeavesItWaiting) {
    test::TestRun t;
    t.keyboard.interactive_flag = true;
    t.keyboard.press_at(30, 'q');
    std::string shown_while_waiting;
    t.clock.on_tick = [&](uint32_t) {
        if (shown_while_waiting.empty()) shown_while_waiting = t.console();
    };
    write_usage(t.ctx);
    EXPECT_EQ(lines_of(shown_while_waiting).size(), 20u);
    EXPECT_TRUE(shown_while_waiting.ends_with(" PRESS ANY KEY TO CONTINE\n"));
    EXPECT_GE(t.clock.now(), 30u);  // it waited for the key
    EXPECT_LT(t.clock.now(), 40u);  // and not much longer
    EXPECT_EQ(t.keyboard.taken, 0);
    EXPECT_EQ(t.keyboard.pending(), 1u);
    EXPECT_EQ(lines_of(t.console()).size(), 40u);
}

}  // namespace
}  // namespace orva
