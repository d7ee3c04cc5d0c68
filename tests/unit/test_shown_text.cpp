// Text from outside as the console and the log show it: control bytes escaped, nothing else.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/shown_text.h"

namespace orva {
namespace {

TEST(EscapeControls, TableOfBytes) {
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"REPORT.TXT", "REPORT.TXT"},
        {"D:\\TEMP\\A B.C", "D:\\TEMP\\A B.C"},  // a backslash is part of a path, not an escape
        {" ~!#$%&'()+,-;=@[]^_`{}", " ~!#$%&'()+,-;=@[]^_`{}"},
        // C0: NUL, BEL, the line ends, ^Z, ESC, 0x1F.
        {std::string("A\0B", 3), "A\\x00B"},
        {"\a", "\\x07"},
        {"X\r\nY", "X\\x0D\\x0AY"},
        {"\x1a", "\\x1A"},
        {"\x1b[2J", "\\x1B[2J"},
        {"\x1f", "\\x1F"},
        {"\x7f", "\\x7F"},
        // C1: CSI (0x9B) starts an escape sequence on terminals that take 8-bit controls.
        {"A\x9b"
         "2J",
         "A\\x9B2J"},
        {"\x80\x9f", "\\x80\\x9F"},
        // From 0xA0 on, bytes stay as they are.
        {"\xa0\xe9\xff", "\xa0\xe9\xff"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},  // UTF-8: its bytes are 0xC3 0xA9
    };
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.text), c.shown) << c.shown;
}

// Every byte value: a control byte never comes through, every other byte comes through alone.
TEST(EscapeControls, NoControlByteOfAnyValueComesThrough) {
    for (int value = 0; value < 256; ++value) {
        const std::string text(1, static_cast<char>(value));
        const std::string shown = escape_controls(text);
        const bool control = value < 0x20 || (value >= 0x7F && value <= 0x9F);
        if (!control) {
            EXPECT_EQ(shown, text) << value;
            continue;
        }
        char expected[8];
        std::snprintf(expected, sizeof expected, "\\x%02X", value);
        EXPECT_EQ(shown, expected) << value;
    }
}

}  // namespace
}  // namespace orva
