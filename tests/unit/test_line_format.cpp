// The line's rate and format as text: every device spells it through line_format_text, and
// each spelling the devices showed before they shared it is kept.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/com_port_state.h"
#include "platform/line_format.h"
#include "platform/linux/termios_device.h"
#include "platform/telnet_codec.h"

namespace orva {
namespace {

TEST(LineFormatText, SpellsRateParityDataAndStopBits) {
    struct Case {
        LineFormat format;
        const char* text;
    };
    const Case cases[] = {
        {{115200, Parity::none, 8, StopBits::one}, "115200N81"},
        {{2400, Parity::even, 7, StopBits::one}, "2400E71"},
        {{9600, Parity::none, 8, StopBits::one_and_half}, "9600N81.5"},
        {{19200, Parity::odd, 8, StopBits::two}, "19200O82"},
        {{300, Parity::mark, 5, StopBits::two}, "300M52"},
        {{1200, Parity::space, 6, StopBits::one}, "1200S61"},
        {{4800, Parity::unknown, 8, StopBits::unknown}, "4800?8?"},
        {{.rate = 38400}, "38400N81"},  // a socket's or a pipe's: the defaults
        {{}, "0N81"},
    };
    for (const Case& c : cases) EXPECT_EQ(line_format_text(c.format), c.text) << c.text;
}

// What an RFC 2217 server's answers spelled, including the answers no UART has.
TEST(LineFormatText, ServerAnswersSpellAsBefore) {
    using namespace telnet;
    struct Case {
        std::optional<uint32_t> rate;
        std::optional<uint8_t> datasize, parity, stopsize;
        const char* text;
    };
    const Case cases[] = {
        {115200, 8, kParityNone, kStopOne, "115200N81"},
        {9600, 8, kParityOdd, kStopTwo, "9600O82"},
        {2400, 7, kParityEven, kStopOne, "2400E71"},
        {9600, 8, kParityNone, kStopOneAndHalf, "9600N81.5"},
        {300, 7, kParityMark, kStopOneAndHalf, "300M71.5"},
        {1200, 5, kParitySpace, kStopTwo, "1200S52"},
        {4800, 8, 0, 0, "4800?8?"},                       // "no value" answers
        {4800, 8, 6, 4, "4800?8?"},                       // one past the last code
        {4800, 8, 255, 255, "4800?8?"},                   // far past it
        {57600, 12, kParityEven, kStopOne, "57600E121"},  // a data size no UART has, in full
        {0, 0, kParityNone, kStopOne, "0N01"},
        {4294967295u, 8, kParityNone, kStopOne, "4294967295N81"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "0?0?"},  // nothing answered
    };
    for (const Case& c : cases) {
        ComPortState state;
        state.rate = c.rate;
        state.datasize = c.datasize;
        state.parity = c.parity;
        state.stopsize = c.stopsize;
        EXPECT_EQ(state.line_params(), c.text) << c.text;
    }
}

// What the termios flags spelled: no mark or space parity, one or two stop bits.
TEST(LineFormatText, TermiosFlagsSpellAsBefore) {
    struct Case {
        unsigned long rate;
        bool parity, odd;
        int data_bits, stop_bits;
        const char* text;
    };
    const Case cases[] = {
        {115200, false, false, 8, 1, "115200N81"},
        {2400, true, false, 7, 1, "2400E71"},
        {9600, true, true, 8, 2, "9600O82"},
        {300, false, true, 5, 1, "300N51"},  // PARODD alone is no parity
        {50, true, true, 6, 2, "50O62"},
        {4000000, false, false, 8, 2, "4000000N82"},
        {0, false, false, 8, 1, "0N81"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(line_params_text(c.rate, c.parity, c.odd, c.data_bits, c.stop_bits), c.text)
            << c.text;
}

}  // namespace
}  // namespace orva
