// Terminal input split into keys: ESC alone aborts, the sequences of other keys do not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/key_sequence.h"
#include "platform/keyboard.h"

namespace orva {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int S = kSequenceKey;

struct SplitCase {
    const char* name;
    std::string bytes;     // all arriving at once
    std::vector<int> now;  // keys complete without waiting
    std::vector<int> end;  // keys once the lone-ESC wait is over
};

class KeySplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(KeySplit, GivesEachKeyOnceAndOnlyALoneEscAsEsc) {
    const auto& c = GetParam();
    KeySequenceParser parser;
    std::deque<int> keys;
    auto t0 = Clock::now();
    for (char byte : c.bytes) parser.feed(static_cast<uint8_t>(byte), t0, keys);
    parser.expire(t0 + kLoneEscWait - std::chrono::milliseconds(1), keys);
    EXPECT_EQ(std::vector<int>(keys.begin(), keys.end()), c.now);
    parser.expire(t0 + kLoneEscWait, keys);
    std::vector<int> all = c.now;
    all.insert(all.end(), c.end.begin(), c.end.end());
    EXPECT_EQ(std::vector<int>(keys.begin(), keys.end()), all);
    EXPECT_FALSE(parser.deadline().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeySplit,
    ::testing::Values(SplitCase{"PlainKeys", "ab\r", {'a', 'b', '\r'}, {}},
                      SplitCase{"LoneEscWaits", "\x1b", {}, {kEscKey}},
                      SplitCase{"ArrowUp", "\x1b[A", {S}, {}},
                      SplitCase{"F5WithParameters", "\x1b[15~", {S}, {}},
                      SplitCase{"ShiftF5", "\x1b[15;2~", {S}, {}},
                      SplitCase{"Ss3F1", "\x1bOP", {S}, {}}, SplitCase{"AltX", "\x1bx", {S}, {}},
                      SplitCase{"TwoArrowsThenAKey", "\x1b[A\x1b[Bq", {S, S, 'q'}, {}},
                      SplitCase{"KeyThenLoneEsc", "q\x1b", {'q'}, {kEscKey}},
                      SplitCase{"EscTwice", "\x1b\x1b", {kEscKey}, {kEscKey}},
                      SplitCase{"CsiCutShortByEsc", "\x1b[1\x1b", {S}, {kEscKey}},
                      SplitCase{"CsiCutShortByControl", "\x1b[1\r", {S, '\r'}, {}},
                      SplitCase{"CsiLeftOpen", "\x1b[", {}, {S}},
                      SplitCase{"Ss3LeftOpen", "\x1bO", {}, {S}},
                      SplitCase{"Ss3ThenEsc", "\x1bO\x1b", {S}, {kEscKey}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeySequenceParser, TheWaitRunsFromTheLastByteOfTheSequence) {
    KeySequenceParser parser;
    std::deque<int> keys;
    auto t0 = Clock::now();
    parser.feed(0x1b, t0, keys);
    ASSERT_TRUE(parser.deadline().has_value());
    EXPECT_EQ(*parser.deadline(), t0 + kLoneEscWait);
    auto t1 = t0 + std::chrono::milliseconds(40);
    parser.feed('[', t1, keys);
    parser.feed('1', t1, keys);
    EXPECT_EQ(*parser.deadline(), t1 + kLoneEscWait);
    parser.expire(t0 + kLoneEscWait, keys);  // the ESC's own wait is over, the sequence's not
    EXPECT_TRUE(keys.empty());
    parser.feed('~', t1 + std::chrono::milliseconds(10), keys);
    EXPECT_EQ(std::vector<int>(keys.begin(), keys.end()), std::vector<int>{S});
}

TEST(KeySequenceParser, EndOfInputSettlesAnOpenEscAtOnce) {
    for (const std::string& bytes : {std::string("\x1b"), std::string("\x1b[")}) {
        KeySequenceParser parser;
        std::deque<int> keys;
        for (char byte : bytes) parser.feed(static_cast<uint8_t>(byte), Clock::now(), keys);
        parser.finish(keys);
        ASSERT_EQ(keys.size(), 1u) << bytes.size();
        EXPECT_EQ(keys.front(), bytes.size() == 1 ? kEscKey : S);
        EXPECT_FALSE(parser.deadline().has_value());
    }
}

}  // namespace
}  // namespace orva
