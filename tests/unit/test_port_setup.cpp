// Port setup on the fake line: its order, its messages and what it leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "line/serial_port.h"
#include "run/command_line.h"
#include "run/port_setup.h"
#include "support/scratch_dir.h"
#include "support/test_run.h"

namespace orva {
namespace {

using test::FakeLine;
using test::TestRun;

const char* const kFreeMemLine = "\nAfter Allocate Port Stucture Free mem is ";

// A run about to set up its port, as the command line leaves it.
struct SetupRun : TestRun {
    // The digit and the action are set straight into the settings, so a test can also give a digit
    // that setup has to refuse.
    explicit SetupRun(char digit = '1', char action = 'R') {
        ctx.settings.port_digit = digit;
        ctx.settings.action = action_for(std::string(1, action));
    }
    // The result is nullopt when setup_port returned and the run may go on, or the exit status
    // when setup ended the run.
    std::optional<int> setup() { return run(setup_port); }
};

// The console with the free-memory figure replaced by N, which varies from run to run.
std::string masked(const std::string& console) {
    return std::regex_replace(console, std::regex("Free mem is [0-9]+"), "Free mem is N");
}

// The hold on CTS is setup's last step, so this test checks it after the console text and the
// settings have shown that the earlier steps went through.
TEST(PortSetup, SuccessPrintsFreeMemoryThenTheParametersAndHoldsOnCts) {
    SetupRun t('1', 'S');
    // The digits before the letter give the rate: 115200 without its last digit is the 11520
    // expected below.
    t.line.line_params = "115200N81";
    EXPECT_EQ(t.setup(), std::nullopt);
    EXPECT_EQ(masked(t.console()),
              "\nAfter Allocate Port Stucture Free mem is N\nUsing Com1 parameters =115200N81\n");
    EXPECT_TRUE(t.ctx.port_setup.port_is_open);
    EXPECT_EQ(t.ctx.port_setup.rate_div10, 11520u);
    // The index counts from 0, so digit '1' is index 0 while the console says Com1.
    EXPECT_EQ(t.ctx.settings.port_index, 0);
    EXPECT_EQ(t.line.opened_name, "/dev/ttyS0");
    // Transmission is now held while CTS is low.
    t.line.set_cts(false);
    port_get_byte(*t.ctx.port);
    port_put_byte(*t.ctx.port, 0x12);
    // The byte was accepted by port_put_byte but stays unsent, and the transmit state names CTS as
    // the cause.
    EXPECT_TRUE(t.line.sent.empty());
    EXPECT_TRUE(has(t.ctx.port->tx_state, TransmitState::held_by_cts));
}

TEST(PortSetup, FreeMemoryFigureIsANumberOfBytes) {
    SetupRun t;
    t.setup();
    std::smatch match;
    std::string console = t.console();
    ASSERT_TRUE(std::regex_search(console, match, std::regex("Free mem is ([0-9]+)")));
    // The figure depends on the machine, so only a lower bound of 1 MiB can be checked.
    EXPECT_GT(std::stoull(match[1]), 1024ull * 1024);
}

// The fixed text starts a line of its own, and the next says how ports are named here.
TEST(PortSetup, PortDigitOutsideOneToFourEndsWithCode2AfterTheFreeMemoryLine) {
    // The three digits are the one just above the range, the one just below it and a character
    // that is no digit at all.
    for (char digit : {'5', '0', 'S'}) {
        SetupRun t(digit);
        // The code in the test's name chooses the message; the exit status is 1 here, as it is for
        // codes 5, 11 and 60 in the tests below.
        EXPECT_EQ(t.setup(), 1) << digit;
        EXPECT_EQ(masked(t.console()),
                  "\nAfter Allocate Port Stucture Free mem is N\n"
                  "Com port must be 1 2 3 4(standard types)   \n"
                  "ports 1 to 4 are named by ORVA_COM1 to ORVA_COM4 (see orva(1))\n")
            << digit;
        EXPECT_EQ(t.line.open_count, 0) << digit;  // the line is never touched
        EXPECT_FALSE(t.ctx.port_setup.port_is_open);
    }
}

// Each device is opened under its built-in name unless the variable of that same port number is in
// the environment. The name in the variable reaches the line whole, with its "?local" still
// attached.
TEST(PortSetup, EachPortNumberOpensItsDeviceOrTheOneItsVariableNames) {
    struct Case {
        char digit;
        const char* variable;
        const char* device;
        uint16_t base;
    };
    for (const Case& c :
         {Case{'1', nullptr, "/dev/ttyS0", 0x3F8}, Case{'2', nullptr, "/dev/ttyS1", 0x2F8},
          Case{'3', nullptr, "/dev/ttyS2", 0x3E8}, Case{'4', nullptr, "/dev/ttyS3", 0x2E8},
          Case{'2', "ORVA_COM2=/dev/pts/9?local", "/dev/pts/9?local", 0x2F8}}) {
        SetupRun t(c.digit);
        // For ports 2 to 4 this entry belongs to another port and must have no effect.
        t.ctx.environment = {"ORVA_COM1=/dev/elsewhere"};
        if (c.variable) t.ctx.environment.push_back(c.variable);
        // For port 1 the entry would apply and open /dev/elsewhere, so the environment is emptied
        // to see the built-in name.
        if (c.digit == '1') t.ctx.environment.clear();
        EXPECT_EQ(t.setup(), std::nullopt);
        EXPECT_EQ(t.line.opened_name, c.device);
        EXPECT_NE(t.console().find(std::string("Using Com") + c.digit + " parameters"),
                  std::string::npos);
    }
}

TEST(PortSetup, NoCarrierEndsWithCode5AfterTheParametersLineWithoutABreak) {
    SetupRun t('1', 'S');
    // CTS and DSR are up, so the missing carrier is the only thing that can end this setup.
    t.line.modem = ModemLines::cts | ModemLines::dsr;
    // The tick counter is marked as installed by hand, so that its removal by the ending can be
    // seen.
    t.clock.hooked = true;
    EXPECT_EQ(t.setup(), 1);
    EXPECT_EQ(masked(t.console()),
              "\nAfter Allocate Port Stucture Free mem is N"
              "\nUsing Com1 parameters =38400N81\n"
              "No carrier found           \n");
    // The port was open by then, yet this ending sends no break, unlike the failed log further
    // down.
    EXPECT_EQ(t.line.count(FakeLine::Event::BreakOn), 0);
    EXPECT_FALSE(t.line.is_open);  // the ending closed the port
    EXPECT_FALSE(t.clock.hooked);  // and removed the tick counter
}

TEST(PortSetup, RateReadingZeroEndsWithCode60BeforeTheParametersLine) {
    SetupRun t;
    // The digits before the letter are just 0, so the rate comes out as 0, which setup takes to
    // mean that the port is not there.
    t.line.line_params = "0E82";
    t.line.fifo = true;  // an absent UART passes the FIFO test
    EXPECT_EQ(t.setup(), 1);
    // The FIFO line comes before the rate check and the parameters line after it, which is why the
    // first is expected here and the second is not.
    EXPECT_EQ(masked(t.console()),
              "\nAfter Allocate Port Stucture Free mem is N\nFifo detected"
              "\nCom port requested does not exist");
    EXPECT_FALSE(t.line.is_open);
}

TEST(PortSetup, FailedLogEndsWithCode11OnceThePortIsOpen) {
    SetupRun t;
    // A failed log does not stop setup at the start: the free-memory line is printed and the port
    // opened before the run ends.
    t.ctx.settings.log_state = LogState::failed;
    EXPECT_EQ(t.setup(), 1);
    std::string console = masked(t.console());
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // console begins with the text.
    EXPECT_EQ(console.rfind("\nAfter Allocate Port Stucture Free mem is N", 0), 0u) << console;
    EXPECT_EQ(console.find("Using Com"), std::string::npos) << console;
    EXPECT_NE(console.find("Error merging filename"), std::string::npos) << console;
    EXPECT_EQ(t.line.count(FakeLine::Event::BreakOn), 1);  // the port is open: the peer is told
    EXPECT_EQ(t.line.open_count, 1);
    EXPECT_FALSE(t.line.is_open);
}

TEST(PortSetup, OpenFailureEndsDirectlyWithTheKitsNumberAndTheReason) {
    SetupRun t('2');
    t.line.open_failure = "cannot open /dev/ttyS1: No such file or directory";
    t.clock.hooked = true;
    // This ending returns kOpenDeviceFailed itself as the exit status, not the 1 of the endings
    // above.
    EXPECT_EQ(t.setup(), kOpenDeviceFailed);
    EXPECT_EQ(masked(t.console()),
              "\nAfter Allocate Port Stucture Free mem is N"
              "\nAsync Open Failed Error no 3"
              "\nCOM2: cannot open /dev/ttyS1: No such file or directory\n");
    EXPECT_FALSE(t.ctx.port_setup.port_is_open);
    EXPECT_FALSE(t.clock.hooked);  // the direct ending removes the tick counter
}

// A port number out of range is an ordinary ending and logs its text; a port that does not
// open ends the run at once, before any transfer, and leaves the open log as it was (and
// closed), as the README says.
TEST(PortSetup, WhatTheEndingsOfPortSetupLeaveInTheLog) {
    // The log member is the whole content expected afterwards, so the "earlier" line also shows
    // that old text is kept.
    struct Case {
        const char* what;
        char digit;
        const char* open_failure;
        const char* log;
    };
    // The logged refusal lacks the trailing blanks and the line about the ORVA_COM variables that
    // the console gets.
    const Case cases[] = {
        {"port that does not open", '2', "cannot open /dev/ttyS1: No such file or directory",
         "earlier\n"},
        {"port number out of range", '7', nullptr,
         "earlier\n\nCom port must be 1 2 3 4(standard types)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchDir dir;
        const std::string log_path = dir.write("orva.log", "earlier\n");
        SetupRun t(c.digit);
        t.ctx.settings.log_state = LogState::named;
        // Opened for appending, so what the run logs follows the text already in the file. The log
        // takes the file over, and the test never closes it itself.
        t.ctx.settings.log.adopt(std::fopen(log_path.c_str(), "a"));
        ASSERT_TRUE(t.ctx.settings.log.is_open());
        if (c.open_failure) t.line.open_failure = c.open_failure;
        EXPECT_NE(t.setup(), 0);
        EXPECT_FALSE(t.ctx.settings.log.is_open());
        // The file is read after the log was closed, since buffered text may not reach it before
        // that.
        EXPECT_EQ(test::read_whole_file(log_path), c.log);
    }
}

// The ring_text is the size of the larger ring, right-aligned in six columns: 3072 gets two blanks
// in front and 27648 gets one.
struct RingCase {
    char letter;
    char action;
    uint16_t rx_size;
    uint16_t tx_size;
    const char* ring_text;
};

class PortSetupRings : public ::testing::TestWithParam<RingCase> {};

// The block letter sets the size of the large ring and the action its side; the other ring stays
// at 500. Letter 'A' means blocks of 10240, so the ring is 2 * 10240 + 1000 = 21480, on the
// receive side for action 'R'.
TEST_P(PortSetupRings, BlockLetterAndActionSizeTheRings) {
    const RingCase& c = GetParam();
    SetupRun t('1', c.action);
    t.ctx.settings.block_letter = c.letter;
    ASSERT_EQ(t.setup(), std::nullopt);
    EXPECT_EQ(t.ctx.port->rx_size, c.rx_size);
    EXPECT_EQ(t.ctx.port->tx_size, c.tx_size);
    EXPECT_EQ(t.ctx.batch.ring_size_text, c.ring_text);
}

// The two rows with letter 'F' differ only in the action: 'S' puts the 31000 on the transmit side
// and 'X' on the receive side.
INSTANTIATE_TEST_SUITE_P(Table, PortSetupRings,
                         ::testing::Values(RingCase{'1', 'R', 3072, 500, "  3072"},
                                           RingCase{'9', 'S', 500, 27648, " 27648"},
                                           RingCase{'A', 'R', 21480, 500, " 21480"},
                                           RingCase{'E', 'R', 29672, 500, " 29672"},
                                           RingCase{'F', 'S', 500, 31000, " 31000"},
                                           RingCase{'F', 'X', 31000, 500, " 31000"}),
                         [](const auto& info) {
                             // GoogleTest needs test names that are unique and made of letters,
                             // digits and underscores. The letter alone would give two tests
                             // called F, so the action is added.
                             return std::string(1, info.param.letter) + "_" +
                                    std::string(1, info.param.action);
                         });

TEST(PortSetup, FifoGivesMode1WithoutItTheSSwitchChoosesTheSlowLoop) {
    struct Case {
        bool fifo;
        bool slow;
        ReceiveMode mode;
        bool fifo_line;
    };
    // The first two rows differ only in the slow switch and expect the same mode: once a FIFO is
    // found the switch has no say.
    for (const Case& c :
         {Case{true, false, ReceiveMode::fifo, true}, Case{true, true, ReceiveMode::fifo, true},
          Case{false, false, ReceiveMode::plain, false},
          Case{false, true, ReceiveMode::slow, false}}) {
        SetupRun t;
        t.line.fifo = c.fifo;
        t.ctx.settings.slow = c.slow;
        ASSERT_EQ(t.setup(), std::nullopt);
        EXPECT_EQ(t.ctx.port_setup.receive_mode, c.mode) << c.fifo << c.slow;
        std::string console = masked(t.console());
        // The neighbouring lines are part of the searched text, so a FIFO line printed at another
        // place counts as missing.
        EXPECT_EQ(console.find("Free mem is N\nFifo detected\nUsing Com1") != std::string::npos,
                  c.fifo_line)
            << console;
    }
}

// The plan: what the digit, the action and the block letter choose, before anything is touched.
TEST(PortPlan, TheDigitNamesThePortAndTheBigRingIsOnTheSideTheDataComesIn) {
    struct Case {
        char digit, action, letter;
        bool valid;
        int16_t index;
        uint16_t block, rx, tx;
    };
    // Block 1024 gives 3 * 1024 = 3072, and block 15000 gives 2 * 15000 + 1000 = 31000. Action 'X'
    // is planned like a receive, with the large ring on the receive side.
    for (const Case& c :
         {Case{'1', 'S', '1', true, 0, 1024, 500, 3072},
          Case{'4', 'R', '1', true, 3, 1024, 3072, 500},
          Case{'2', 'R', 'A', true, 1, 10240, 21480, 500},
          Case{'3', 'X', 'F', true, 2, 15000, 31000, 500}, Case{'0', 'S', '1', false, 0, 0, 0, 0},
          Case{'5', 'R', '1', false, 0, 0, 0, 0}}) {
        RunSettings settings;
        settings.port_digit = c.digit;
        settings.action = action_for(std::string(1, c.action));
        settings.block_letter = c.letter;
        const PortPlan plan = plan_port(settings);
        const std::string which = std::string{c.digit, c.action, c.letter};
        EXPECT_EQ(plan.valid_port, c.valid) << which;
        // The plan's other fields are not compared for an invalid port, so the zeros in those rows
        // are only fillers.
        if (!c.valid) continue;
        EXPECT_EQ(plan.port_index, c.index) << which;
        EXPECT_EQ(plan.block_size, c.block) << which;
        EXPECT_EQ(plan.rx_size, c.rx) << which;
        EXPECT_EQ(plan.tx_size, c.tx) << which;
    }
}

// The open step on its own, as the protocol tests' fixture opens its port with it.
TEST(PortOpenStep, OpensTheNamedDeviceWithItsRingsOnTheRunsClockAndSaysNothing) {
    TestRun t;
    // The clock is moved off 0 first, so that an opening dated by this clock can be told from a
    // tick that was never set.
    t.clock.advance(37);
    // The caller makes the port object before the open step, which sets the rings and opens the
    // device on it.
    t.ctx.port = std::make_unique<SerialPort>();
    const PortOpening opening = open_port_device(t.ctx, "COM-X", 700, 900);
    EXPECT_TRUE(opening.rings);
    EXPECT_EQ(opening.error, 0);
    EXPECT_EQ(t.line.opened_name, "COM-X");
    EXPECT_EQ(t.ctx.port->rx_size, 700);
    EXPECT_EQ(t.ctx.port->tx_size, 900);
    // The clock was in place at the open: the engine dates the opening by it.
    EXPECT_EQ(port_input_moved_tick(*t.ctx.port), 37u);
    EXPECT_TRUE(t.ctx.port_setup.port_is_open);
    EXPECT_EQ(t.console(), "");
    // Output is not held on CTS yet: that is setup's last step.
    t.line.set_cts(false);
    port_put_byte(*t.ctx.port, 0x12);
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>{0x12});
}

TEST(PortOpenStep, AFailedOpenLeavesThePortClosedWithTheReason) {
    TestRun t;
    t.line.open_failure = "cannot open COM-X: No such file or directory";
    t.ctx.port = std::make_unique<SerialPort>();
    const PortOpening opening = open_port_device(t.ctx, "COM-X", 700, 900);
    // The rings member is true even though the open failed, so a caller must look at error as well
    // to know whether the port is usable.
    EXPECT_TRUE(opening.rings);
    EXPECT_EQ(opening.error, kOpenDeviceFailed);
    EXPECT_EQ(t.ctx.port->open_error, "cannot open COM-X: No such file or directory");
    EXPECT_FALSE(t.ctx.port_setup.port_is_open);
    EXPECT_EQ(t.console(), "");
}

// The second call differs in name and in both sizes, so any trace of it would show: the line is
// still opened once and the receive ring is still 700, not 100.
TEST(PortOpenStep, AnOpenPortIsNotGivenNewRingsNorOpenedAgain) {
    TestRun t;
    t.ctx.port = std::make_unique<SerialPort>();
    ASSERT_EQ(open_port_device(t.ctx, "COM-X", 700, 900).error, 0);
    const PortOpening again = open_port_device(t.ctx, "COM-Y", 100, 100);
    EXPECT_FALSE(again.rings);
    EXPECT_EQ(t.line.open_count, 1);
    EXPECT_EQ(t.ctx.port->rx_size, 700);
}

// The line check on its own, on a port that the open step opened.
TEST(PortLineCheck, SaysTheParametersAndLeavesWhatTheLineChoosesWithoutHoldingOutput) {
    TestRun t;
    // No plan is made in this test, so the action and the index that check_line uses are set by
    // hand. Index 1 is printed as Com2, and the receive action makes the ring text show the 700 of
    // the receive ring.
    t.ctx.settings.action = Action::receive;
    t.ctx.settings.port_index = 1;
    t.line.line_params = "9600N81";
    t.ctx.port = std::make_unique<SerialPort>();
    ASSERT_EQ(open_port_device(t.ctx, "COM-X", 700, 500).error, 0);
    EXPECT_EQ(t.run(check_line), std::nullopt);
    EXPECT_EQ(t.console(), "\nUsing Com2 parameters =9600N81\n");
    EXPECT_EQ(t.ctx.port_setup.rate_div10, 960u);
    EXPECT_EQ(t.ctx.port_setup.receive_mode, ReceiveMode::plain);
    EXPECT_EQ(t.ctx.batch.ring_size_text, "   700");
    t.line.set_cts(false);
    port_put_byte(*t.ctx.port, 0x12);
    // CTS is low and the byte still goes out, so the line check alone must not switch on the hold
    // that a full setup ends with.
    EXPECT_EQ(t.line.sent, std::vector<uint8_t>{0x12});
}

TEST(PortLineCheck, NoCarrierEndsTheRunWithCode5) {
    TestRun t;
    t.line.modem = ModemLines::cts | ModemLines::dsr;
    t.ctx.port = std::make_unique<SerialPort>();
    ASSERT_EQ(open_port_device(t.ctx, "COM-X", 700, 500).error, 0);
    EXPECT_EQ(t.run(check_line), 1);
    EXPECT_NE(t.console().find("No carrier found"), std::string::npos) << t.console();
}

// The ring does not grow steadily with the block: 10000 gives 3 * 10000 = 30000, while 10001 gives
// 2 * 10001 + 1000 = 21002.
TEST(LargeRingSize, ThreeBlocksUpTo10000TwoAndAThousandAbove) {
    struct Case {
        uint16_t block;
        uint16_t ring;
    };
    for (const Case& c :
         {Case{1024, 3072}, Case{9216, 27648}, Case{10000, 30000}, Case{10001, 21002},
          Case{10240, 21480}, Case{14336, 29672}, Case{15000, 31000}})
        EXPECT_EQ(large_ring_size(c.block), c.ring) << c.block;
}

// Reading stops at the first character that is no digit, so the E in "2400E71" is parity and not
// an exponent: 2400 gives 240. Text without leading digits gives 0, the value that setup treats as
// an absent port.
TEST(RateDiv10, TheRateWithoutItsLastDigit) {
    struct Case {
        const char* params;
        uint32_t value;
    };
    for (const Case& c : {Case{"9600N81", 960}, Case{"115200N81", 11520}, Case{"2400E71", 240},
                          Case{"921600N81", 92160}, Case{"4000000N81", 400000}, Case{"0E82", 0},
                          Case{"N81", 0}, Case{"", 0}})
        EXPECT_EQ(rate_div10_from(c.params), c.value) << c.params;
}

}  // namespace
}  // namespace orva
