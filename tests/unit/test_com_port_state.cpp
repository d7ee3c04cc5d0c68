// What the RFC 2217 client makes of each COM-PORT message from the server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/com_port_state.h"
#include "platform/line_device.h"
#include "platform/telnet_codec.h"

namespace orva {
namespace {

using namespace telnet;

constexpr uint8_t reply(uint8_t code) {
    return static_cast<uint8_t>(kServerReply + code);
}

// The fields a message may set; anything not named stays as a fresh state has it.
struct Expect {
    std::optional<uint32_t> rate = std::nullopt;
    std::optional<uint8_t> datasize = std::nullopt;
    std::optional<uint8_t> parity = std::nullopt;
    std::optional<uint8_t> stopsize = std::nullopt;
    bool modem_known = false;
    ModemLines modem = ModemLines::none;
    LineConditions line_bits = LineConditions::none;
    bool modem_changed = false;
    uint32_t control_replies = 0;
};

struct ApplyCase {
    const char* name;
    std::vector<uint8_t> payload;
    Expect expect;
};

const ApplyCase kApplyCases[] = {
    {"Empty", {}, {}},
    // What a client sends, echoed back or misdirected, is no news.
    {"ClientSetBaudrate", {kSetBaudrate, 0x00, 0x01, 0xC2, 0x00}, {}},
    {"ClientNotifyModemstate", {kNotifyModemstate, 0xB0}, {}},
    {"ReplyCodeZero", {kServerReply, 0x01}, {}},
    {"Baudrate", {reply(kSetBaudrate), 0x00, 0x01, 0xC2, 0x00}, {.rate = 115200}},
    {"BaudrateLargest", {reply(kSetBaudrate), 0xFF, 0xFF, 0xFF, 0xFF}, {.rate = 0xFFFFFFFFu}},
    {"BaudrateTrailingByteIgnored",
     {reply(kSetBaudrate), 0x00, 0x00, 0x25, 0x80, 0x7F},
     {.rate = 9600}},
    {"BaudrateTruncated", {reply(kSetBaudrate), 0x00, 0x01, 0xC2}, {}},
    {"BaudrateNoValue", {reply(kSetBaudrate)}, {}},
    {"Datasize", {reply(kSetDatasize), 7}, {.datasize = 7}},
    {"DatasizeNoValue", {reply(kSetDatasize)}, {}},
    {"Parity", {reply(kSetParity), kParityEven}, {.parity = kParityEven}},
    {"ParityNoValue", {reply(kSetParity)}, {}},
    {"Stopsize", {reply(kSetStopsize), kStopTwo}, {.stopsize = kStopTwo}},
    {"StopsizeNoValue", {reply(kSetStopsize)}, {}},
    // Any answer to SET-CONTROL counts, whatever it says: the waiter only needs to know one came.
    {"ControlAnswer", {reply(kSetControl), kControlRtsOn}, {.control_replies = 1}},
    {"ControlAnswerNoValue", {reply(kSetControl)}, {.control_replies = 1}},
    {"LinestateErrorsAndBreak",
     {reply(kNotifyLinestate),
      kLinestateOverrun | kLinestateParity | kLinestateFraming | kLinestateBreak},
     {.line_bits = LineConditions::overrun | LineConditions::parity | LineConditions::framing |
                   LineConditions::line_break}},
    // Data ready, holding register and shift register empty, time-out: not line errors.
    {"LinestateOnlyStatusBits", {reply(kNotifyLinestate), 0xE1}, {}},
    {"LinestateEveryBit",
     {reply(kNotifyLinestate), 0xFF},
     {.line_bits = LineConditions::overrun | LineConditions::parity | LineConditions::framing |
                   LineConditions::line_break}},
    {"LinestateNoValue", {reply(kNotifyLinestate)}, {}},
    {"Modemstate",
     {reply(kNotifyModemstate), kModemstateCts | kModemstateDcd | kModemstateDeltaDcd},
     {.modem_known = true, .modem = ModemLines::cts | ModemLines::dcd, .modem_changed = true}},
    // The delta bits tell of a change, which the message is anyway; the ring indicator is kept.
    {"ModemstateEveryBit",
     {reply(kNotifyModemstate), 0xFF},
     {.modem_known = true,
      .modem = ModemLines::cts | ModemLines::dsr | ModemLines::ring | ModemLines::dcd,
      .modem_changed = true}},
    {"ModemstateEachLine",
     {reply(kNotifyModemstate), kModemstateDsr | kModemstateRi},
     {.modem_known = true, .modem = ModemLines::dsr | ModemLines::ring, .modem_changed = true}},
    {"ModemstateAllLow",
     {reply(kNotifyModemstate), 0x00},
     {.modem_known = true, .modem_changed = true}},
    {"ModemstateNoValue", {reply(kNotifyModemstate)}, {}},
    {"FlowControlSuspend", {reply(kFlowControlSuspend)}, {}},
    {"FlowControlResume", {reply(kFlowControlResume)}, {}},
    {"LinestateMaskAnswer", {reply(kSetLinestateMask), 0x1E}, {}},
    {"ModemstateMaskAnswer", {reply(kSetModemstateMask), 0xFF}, {}},
    {"PurgeAnswer", {reply(kPurgeData), kPurgeBoth}, {}},
    {"UnknownServerCode", {reply(13), 0x01, 0x02}, {}},
    {"HighestCode", {0xFF, 0x10}, {}},
};

class ComPortApply : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ComPortApply, SetsOnlyWhatTheMessageCarries) {
    const ApplyCase& c = GetParam();
    ComPortState state;
    state.apply(c.payload);
    EXPECT_EQ(state.rate, c.expect.rate);
    EXPECT_EQ(state.datasize, c.expect.datasize);
    EXPECT_EQ(state.parity, c.expect.parity);
    EXPECT_EQ(state.stopsize, c.expect.stopsize);
    EXPECT_EQ(state.modem_known, c.expect.modem_known);
    EXPECT_EQ(state.modem, c.expect.modem);
    EXPECT_EQ(state.line_bits, c.expect.line_bits);
    EXPECT_EQ(state.modem_changed, c.expect.modem_changed);
    EXPECT_EQ(state.control_replies, c.expect.control_replies);
}

INSTANTIATE_TEST_SUITE_P(ServerMessages, ComPortApply, ::testing::ValuesIn(kApplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ComPortState, NewsAccumulatesUntilTakenAndLaterAnswersReplaceEarlierOnes) {
    ComPortState state;
    state.apply(std::vector<uint8_t>{reply(kNotifyLinestate), kLinestateParity});
    state.apply(std::vector<uint8_t>{reply(kNotifyLinestate), kLinestateBreak});
    EXPECT_EQ(state.line_bits,
              LineConditions::parity |
                  LineConditions::line_break);  // no condition is lost to a later one
    state.apply(std::vector<uint8_t>{reply(kSetControl), kControlDtrOn});
    state.apply(std::vector<uint8_t>{reply(kSetControl), kControlRtsOn});
    EXPECT_EQ(state.control_replies, 2u);
    state.apply(std::vector<uint8_t>{reply(kNotifyModemstate), kModemstateDcd});
    state.modem_changed = false;  // the device handed the change on
    state.apply(std::vector<uint8_t>{reply(kNotifyModemstate), kModemstateCts});
    EXPECT_EQ(state.modem, ModemLines::cts);
    EXPECT_TRUE(state.modem_changed);
    state.apply(std::vector<uint8_t>{reply(kSetBaudrate), 0x00, 0x00, 0x09, 0x60});
    state.apply(std::vector<uint8_t>{reply(kSetBaudrate), 0x00, 0x00, 0x4B, 0x00});
    EXPECT_EQ(state.rate, 19200u);
    // A truncated answer leaves the last good one.
    state.apply(std::vector<uint8_t>{reply(kSetBaudrate), 0x00, 0x00});
    EXPECT_EQ(state.rate, 19200u);
}

TEST(ComPortState, FormatIsKnownOnlyOnceAllFourAnswersCame) {
    ComPortState state;
    const std::vector<std::vector<uint8_t>> answers = {
        {reply(kSetBaudrate), 0x00, 0x00, 0x09, 0x60},
        {reply(kSetDatasize), 7},
        {reply(kSetParity), kParityEven},
        {reply(kSetStopsize), kStopOne},
    };
    for (const auto& answer : answers) {
        EXPECT_FALSE(state.format_known());
        state.apply(answer);
    }
    EXPECT_TRUE(state.format_known());
    EXPECT_EQ(state.line_params(), "2400E71");
}

struct ParamsCase {
    uint32_t rate;
    uint8_t datasize, parity, stopsize;
    const char* text;
};

TEST(ComPortState, LineParamsSpellEveryParityAndStopSize) {
    const ParamsCase cases[] = {
        {115200, 8, kParityNone, kStopOne, "115200N81"},
        {9600, 8, kParityOdd, kStopTwo, "9600O82"},
        {2400, 7, kParityEven, kStopOne, "2400E71"},
        {300, 7, kParityMark, kStopOneAndHalf, "300M71.5"},
        {1200, 5, kParitySpace, kStopOne, "1200S51"},
        {4800, 8, 0, 0, "4800?8?"},  // a server's "no value" answers
        {4800, 8, 9, 7, "4800?8?"},  // values no server should send
    };
    for (const auto& c : cases) {
        ComPortState state;
        state.rate = c.rate;
        state.datasize = c.datasize;
        state.parity = c.parity;
        state.stopsize = c.stopsize;
        EXPECT_EQ(state.line_params(), c.text);
    }
}

}  // namespace
}  // namespace orva
