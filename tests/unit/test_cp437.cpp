// Names between the DOS code page on the line and UTF-8 on disk, both ways.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/cp437.h"
#include "platform/utf8_text.h"

namespace orva {
namespace {

std::string byte_text(int b) {
    return std::string(1, static_cast<char>(b));
}

TEST(Cp437, KnownCharactersBothWays) {
    struct Case {
        uint8_t byte;
        const char* utf8;
    } cases[] = {
        {0x80, "\u00C7"},  // Ç
        {0x81, "\u00FC"},  // ü
        {0x82, "\u00E9"},  // é
        {0x90, "\u00C9"},  // É
        {0x9B, "\u00A2"},  // ¢, a C1 control byte in other code pages
        {0x9E, "\u20A7"},  // ₧
        {0x9F, "\u0192"},  // ƒ
        {0xA0, "\u00E1"},  // á
        {0xB0, "\u2591"},  // ░
        {0xC9, "\u2554"},  // ╔
        {0xE0, "\u03B1"},  // α
        {0xE1, "\u00DF"},  // ß
        {0xE6, "\u00B5"},  // µ
        {0xFE, "\u25A0"},  // ■
        {0xFF, "\u00A0"},  // no-break space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        EXPECT_EQ(utf8_from_cp437(byte_text(c.byte)), c.utf8);
        EXPECT_EQ(cp437_from_utf8(c.utf8), byte_text(c.byte));
    }
}

// Every high byte has its own character, and that character comes back as the same byte.
TEST(Cp437, EveryHighByteRoundTripsThroughUtf8) {
    std::set<std::string> seen;
    for (int b = 0x80; b <= 0xFF; ++b) {
        SCOPED_TRACE(b);
        const std::string utf8 = utf8_from_cp437(byte_text(b));
        size_t i = 0;
        const std::optional<char32_t> cp = next_utf8(utf8, i);
        ASSERT_TRUE(cp.has_value());
        EXPECT_EQ(i, utf8.size()) << "one character";
        EXPECT_GE(*cp, 0xA0u) << "never ASCII or a C1 control";
        EXPECT_TRUE(seen.insert(utf8).second) << "a character of its own";
        EXPECT_EQ(cp437_from_utf8(utf8), byte_text(b));
    }
    EXPECT_EQ(seen.size(), 128u);
}

TEST(Cp437, AsciiIsUnchangedEitherWay) {
    std::string ascii;
    for (int b = 0; b < 0x80; ++b) ascii += static_cast<char>(b);
    EXPECT_EQ(utf8_from_cp437(ascii), ascii);
    EXPECT_EQ(cp437_from_utf8(ascii), ascii);
    EXPECT_EQ(cp437_from_utf8(""), "");
}

TEST(Cp437, WholeNamesBothWays) {
    EXPECT_EQ(utf8_from_cp437("CAF\x90.TXT"), "CAF\u00C9.TXT");
    EXPECT_EQ(cp437_from_utf8("CAF\u00C9.TXT"), "CAF\x90.TXT");
    EXPECT_EQ(cp437_from_utf8("\u00DCBER-\u00BD.\u00A2"),
              "\x9A"
              "BER-\xAB.\x9B");
    EXPECT_EQ(utf8_from_cp437("\x9A"
                              "BER-\xAB.\x9B"),
              "\u00DCBER-\u00BD.\u00A2");
}

// What the code page lacks is named by its first character; bytes that are no UTF-8 by the
// first of them. Nothing is converted in part.
TEST(Cp437, RefusalsNameTheFirstCharacterOrByte) {
    struct Case {
        std::string utf8;
        bool not_utf8;
        std::string character;
        char32_t code_point;
        uint8_t byte;
    } cases[] = {
        {"\u20AC.TXT", false, "\u20AC", 0x20AC, 0},            // €
        {"A\u6587\u5B57.TXT", false, "\u6587", 0x6587, 0},     // CJK
        {"\u00C9\u00C0.TXT", false, "\u00C0", 0x00C0, 0},      // À: É is there, À not
        {"EMOJI\U0001F600", false, "\U0001F600", 0x1F600, 0},  // beyond 16 bits
        {"A\u0080", false, "\u0080", 0x80, 0},                 // a C1 control, not the byte 0x80
        {"CAF\x90.TXT", true, "", 0, 0x90},                    // raw DOS byte
        {"A\xC3", true, "", 0, 0xC3},                          // cut sequence
        {"\xC0\xAF", true, "", 0, 0xC0},                       // overlong '/'
        {"\xED\xA0\x80", true, "", 0, 0xED},                   // surrogate
        {"\xF4\x90\x80\x80", true, "", 0, 0xF4},               // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        Cp437Refusal why;
        EXPECT_EQ(cp437_from_utf8(c.utf8, &why), std::nullopt);
        EXPECT_EQ(why.not_utf8, c.not_utf8);
        EXPECT_EQ(why.character, c.character);
        EXPECT_EQ(why.code_point, c.code_point);
        EXPECT_EQ(why.byte, c.byte);
        EXPECT_EQ(cp437_from_utf8(c.utf8), std::nullopt) << "no refusal record needed";
    }
}

TEST(Utf8Text, EncodesEachLength) {
    struct Case {
        char32_t cp;
        std::string utf8;
    } cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.cp));
        std::string out;
        append_utf8(out, c.cp);
        EXPECT_EQ(out, c.utf8);
        size_t i = 0;
        EXPECT_EQ(next_utf8(out, i), c.cp);
        EXPECT_EQ(i, out.size());
    }
    size_t i = 0;
    EXPECT_EQ(next_utf8("", i), std::nullopt);
    i = 1;
    EXPECT_EQ(next_utf8("\xC3\xA9", i), std::nullopt) << "a continuation byte starts nothing";
    EXPECT_EQ(i, 1u);
}

}  // namespace
}  // namespace orva
