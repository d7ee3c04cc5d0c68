#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/run_context.h"
#include "exit/error_table.h"
#include "line/serial_port.h"
#include "support/captured_console.h"
#include "support/test_run.h"

namespace orva {
namespace {

using test::CapturedConsole;

RunContext& context_with_names(RunContext& ctx) {
    ctx.batch.current_name = "D:\\IN\\DATA.ZIP";
    ctx.settings.list_name = "FILES.LST";
    ctx.settings.port_index = 2;  // COM3
    return ctx;
}

struct CodeCase {
    int code;
    const char* console;  // as written, newline included
    const char* log;      // nullptr: nothing logged
    bool announced;
    int status;
};

// clang-format off
const CodeCase kCodes[] = {
    {0, "N Normal End", nullptr, false, 0},
    {2, "Com port must be 1 2 3 4(standard types)   \n", nullptr, false, 1},
    {3, "Com port baud rate not set\n", nullptr, false, 1},
    {4, "File not found             \n", "\nFile not found D:\\IN\\DATA.ZIP", true, 1},
    {5, "No carrier found           \n", "\nNo carrier found           ", false, 1},
    {6, "Error opening Com port=3\n", "\nError opening Com port=3\n", false, 1},
    {7, "Header Synch error        \n", "\nHeader Synch error        ", true, 1},
    {8, "Timed out                  \n", "\nTimed out   D:\\IN\\DATA.ZIP", true, 1},
    {9, "Error starting header     \n", "\nError starting header D:\\IN\\DATA.ZIP", true, 1},
    {11, "Error merging filename    \n", "\nError merging filename  D:\\IN\\DATA.ZIP", true, 1},
    {12, "Error merging extension   \n", "\nError merging extension   ", true, 1},
    {13, "File already exist        \n", "\nFile already exist  D:\\IN\\DATA.ZIP", true, 1},
    {14, "Error creating file       \n", "\nError creating file  D:\\IN\\DATA.ZIP", true, 1},
    {15, "Not enough disk space     \n", "\nNot enough disk space     ", true, 1},
    {16, "Error flushing buffers    \n", "\nError flushing buffers    ", true, 1},
    {17, "Error allocating buffer   \n", "\nError allocating buffer   ", false, 1},
    {18, "Error reading from file   \n", "\nError reading from file  D:\\IN\\DATA.ZIP", true, 1},
    {24, "Error sending next block  \n", "\nError sending next block  ", true, 1},
    {25, "Need High speed modem     \n", "\nNeed High speed modem     ", false, 1},
    {28, "Error during transfer     \n", "\nError during transfer     ", true, 1},
    {41, "Timed out waiting for Go  \n", "\nTimed out waiting for Go  ", true, 1},
    {43, "ESC key pressed Break sent\n", "\nESC key pressed Break sent", true, 1},
    {44, "CRC header error          \n", "\nCRC header error          ", true, 1},
    {45, "File size <=0  \n", "\nFile size <=0  ", true, 1},
    {46, "Timeout waiting for GO    \n", "\nTimeout waiting for GO    ", true, 1},
    {50, "Cannot open file list FILES.LST  ", "\nCannot open file list FILES.LST  ", true, 1},
    {60, "\nCom port requested does not exist", "\nCom Port requested does not requested", false, 1},
    // Codes without a text of their own, shown as signed 8-bit numbers; every one is a failure.
    {10, "Unknown error 10\n", "\nUnknown error 10\n", false, 1},
    {42, "Unknown error 42\n", "\nUnknown error 42\n", false, 1},
    {47, "Unknown error 47\n", "\nUnknown error 47\n", false, 1},
    {61, "Unknown error 61\n", "\nUnknown error 61\n", false, 1},
    {127, "Unknown error 127\n", "\nUnknown error 127\n", false, 1},
    {-3, "Unknown error -3\n", "\nUnknown error -3\n", false, 1},
    {-128, "Unknown error -128\n", "\nUnknown error -128\n", false, 1},
    {200, "Unknown error -56\n", "\nUnknown error -56\n", false, 1},  // 0xC8 read as signed
};
// clang-format on

TEST(ErrorTable, ConsoleTextsLogTextsBreakColumnAndStatusOfEveryCode) {
    for (const auto& c : kCodes) {
        RunContext ctx;
        context_with_names(ctx);
        CapturedConsole console(ctx);
        write_console_text(ctx, c.code);
        EXPECT_EQ(console.text(), c.console) << "code " << c.code;
        EXPECT_EQ(log_text(ctx, c.code), c.log ? c.log : "") << "code " << c.code;
        EXPECT_EQ(is_announced(c.code), c.announced) << "code " << c.code;
        EXPECT_EQ(exit_status_for(c.code), c.status) << "code " << c.code;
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
    ctx.batch.current_name = std::string(600, 'X');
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
