// Reserved device names and UTF-8/UTF-16 conversion for the Windows file calls.
#include <gtest/gtest.h>

#include "platform/win32/com_port_path.h"
#include "platform/win32/reserved_names.h"
#include "platform/win32/wide_text.h"

namespace orva::win32 {
namespace {

// Tables of inputs and expected results check three sets of helpers that work on text alone: which
// file names Windows would take for devices or alter, how UTF-8 and UTF-16 turn into each other,
// and which port names get the device prefix. No file or port is opened.
TEST(ReservedNames, DevicesWithOrWithoutExtensionInAnyCase) {
    const char* reserved[] = {"CON",      "prn",  "Aux",  "NUL",        "nul.txt",  "COM1",
                              "com9.dat", "LPT1", "lpt9", "CON.TAR.GZ", "NUL .TXT", "AUX  "};
    for (const char* name : reserved) EXPECT_TRUE(is_reserved_device_name(name)) << name;
    const char* ordinary[] = {"CONS", "COM0",  "COM10", "LPT",  "NULL.TXT", "XCON",
                              "COM",  "A.CON", "",      "PRN1", "LPT0.X"};
    for (const char* name : ordinary) EXPECT_FALSE(is_reserved_device_name(name)) << name;
}

TEST(ReservedNames, TrailingDotsAndBlanksAreUnsafe) {
    // Unsafe covers more than reserved: a dot or blank at the very end is enough, and device names
    // count as well.
    const char* unsafe[] = {"REPORT.", "REPORT ", "A..", "DATA.TXT.", "CON", "com3.log"};
    for (const char* name : unsafe) EXPECT_TRUE(is_unsafe_file_name(name)) << name;
    // A leading dot and a blank inside the name are allowed, and COM10 is not a device name in
    // this check.
    const char* safe[] = {"REPORT", "REPORT.TXT", ".PROFILE", "A B.TXT", "COM10.TXT"};
    for (const char* name : safe) EXPECT_FALSE(is_unsafe_file_name(name)) << name;
}

TEST(WideText, RoundTripsEveryPlane) {
    // Apart from the empty text, these use UTF-8 sequences of one, two, three and four bytes.
    const std::string texts[] = {"", "REPORT.TXT", "caf\xC3\xA9", "\xE2\x82\xAC 5",
                                 "\xF0\x9F\x98\x80.zip"};
    for (const std::string& text : texts) EXPECT_EQ(utf8_from_wide(wide_from_utf8(text)), text);
    std::wstring emoji = wide_from_utf8("\xF0\x9F\x98\x80");
    // The character is U+1F600. Less 0x10000 that leaves 0xF600, whose upper ten bits are 0x3D and
    // lower ten 0x200, giving 0xD83D and 0xDE00.
    ASSERT_EQ(emoji.size(), 2u);  // a surrogate pair
    EXPECT_EQ(static_cast<uint32_t>(emoji[0]), 0xD83Du);
    EXPECT_EQ(static_cast<uint32_t>(emoji[1]), 0xDE00u);
}

TEST(WideText, MalformedInputBecomesReplacementsWithoutLosingTheRest) {
    struct Case {
        std::string in;
        std::wstring out;
    };
    // In these cases each bad byte gives one replacement, so the overlong pair gives two and the
    // encoded surrogate three. The B after the stray byte must survive.
    const Case cases[] = {
        {"A\x8E"
         "B",
         L"A\xFFFD"
         L"B"},                                   // a DOS code page byte
        {"\xC3", L"\xFFFD"},                      // cut short
        {"\xC0\xAF", L"\xFFFD\xFFFD"},            // overlong
        {"\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},  // an encoded surrogate
    };
    for (const Case& c : cases) EXPECT_EQ(wide_from_utf8(c.in), c.out);
    // A high surrogate with no low one after it becomes U+FFFD, three bytes in UTF-8, and the X
    // that follows is kept.
    std::wstring lone = {static_cast<wchar_t>(0xD800), L'X'};
    EXPECT_EQ(utf8_from_wide(lone), "\xEF\xBF\xBDX");
}

TEST(ComPortPath, BareComNamesGetTheDevicePrefixOtherPathsStayAsWritten) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Only COM followed by digits alone gets the prefix, and its case is kept. A name that already
    // has the prefix must not get a second one.
    const Case cases[] = {
        {"COM1", "\\\\.\\COM1"},
        {"com12", "\\\\.\\com12"},
        {"\\\\.\\COM3", "\\\\.\\COM3"},
        {"COM", "COM"},
        {"COM1X", "COM1X"},
        {"\\\\.\\CNCA0", "\\\\.\\CNCA0"},
        {"Z:\\dev\\pts\\4", "Z:\\dev\\pts\\4"},
    };
    for (const Case& c : cases) EXPECT_EQ(com_device_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orva::win32
