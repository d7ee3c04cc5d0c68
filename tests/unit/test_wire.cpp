#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "protocol/wire.h"

namespace orva {
namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

TransferHeader header_of(const std::string& name, const std::string& ext, uint32_t size,
                         uint8_t count) {
    TransferHeader header;
    header.name = name;
    header.ext = ext;
    header.name_length = static_cast<uint8_t>(name.size());
    header.ext_length = static_cast<uint8_t>(ext.size());
    header.file_size = size;
    header.file_count = count;
    return header;
}

// The checksum texts were worked out independently of this program.
struct LayoutCase {
    const char* what;
    TransferHeader header;
    std::string bytes;
};

TEST(EncodeHeader, LaysOutTheThirtyBytes) {
    using namespace std::string_literals;
    const LayoutCase cases[] = {
        {"eight-character name and .ZIP", header_of("ABCDEFGH", ".ZIP", 0x01020304u, 7),
         "\x08\x04"
         "ABCDEFGH\0"
         ".ZIP\0\0"
         "\x04\x03\x02\x01"
         "\x07"
         "AAD3E4E8"s},
        {"no extension", header_of("README", "", 255, 1),
         "\x06\x00"
         "README\0\0\0"
         "\0\0\0\0\0\0"
         "\xFF\0\0\0"
         "\x01"
         "51EF0A47"s},
    };
    for (const auto& c : cases) {
        const HeaderBytes bytes = encode_header(c.header);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes) << c.what;
    }
}

TEST(EncodeHeader, KeepsTheFieldTerminatorsZeroWhateverTheStrings) {
    // Over-long strings are cut to their fields: offsets 10, 15 and 16 stay zero.
    TransferHeader header = header_of("ABCDEFGHIJ", ".ZIPXY", 1, 1);
    const HeaderBytes bytes = encode_header(header);
    EXPECT_EQ(bytes[10], 0);
    EXPECT_EQ(bytes[15], 0);
    EXPECT_EQ(bytes[16], 0);
    EXPECT_EQ(bytes[17], 1);
}

TEST(HeaderRoundTrip, DecodeGivesBackWhatWasEncoded) {
    const TransferHeader cases[] = {
        header_of("ABCDEFGH", ".ZIP", 0xFFFFFFFFu, 50),
        header_of("README", "", 0, 1),
        header_of("FOO", ".", 12345, 2),
        header_of("", ".PRO", 1, 255),
        header_of("A.B", ".C", 0x80000000u, 3),
    };
    for (const auto& header : cases) {
        const HeaderBytes bytes = encode_header(header);
        EXPECT_TRUE(header_crc_ok(bytes)) << header.name;
        const auto decoded = decode_header(bytes);
        // "FOO." is refused on Windows, which would store it as FOO (see DecodeHeader below).
        if (kWindows && header.ext == ".") {
            EXPECT_FALSE(decoded);
            continue;
        }
        ASSERT_TRUE(decoded) << header.name;
        EXPECT_EQ(decoded->name_length, header.name_length);
        EXPECT_EQ(decoded->ext_length, header.ext_length);
        EXPECT_EQ(decoded->name, header.name);
        EXPECT_EQ(decoded->ext, header.ext);
        EXPECT_EQ(decoded->file_size, header.file_size);
        EXPECT_EQ(decoded->file_count, header.file_count);
    }
}

TEST(HeaderCrc, LowerCaseTextIsRefusedThoughItNamesTheRightValue) {
    HeaderBytes bytes = encode_header(header_of("ABCDEFGH", ".ZIP", 0x01020304u, 7));
    ASSERT_TRUE(header_crc_ok(bytes));
    for (size_t i = kHeaderCrcOffset; i < kHeaderSize; ++i)
        bytes[i] = static_cast<uint8_t>(std::tolower(bytes[i]));
    EXPECT_FALSE(header_crc_ok(bytes));  // "aad3e4e8"
}

TEST(HeaderCrc, AnySingleChangedByteIsRefused) {
    const HeaderBytes good = encode_header(header_of("NOTES", ".TXT", 4096, 3));
    for (size_t offset = 0; offset < kHeaderSize; ++offset) {
        for (uint8_t flip : {0x01, 0x20, 0x80, 0xFF}) {
            HeaderBytes bad = good;
            bad[offset] ^= flip;
            EXPECT_FALSE(header_crc_ok(bad))
                << "offset " << offset << " xor " << static_cast<int>(flip);
        }
    }
}

// A header as the line could carry it: lengths and field bytes as given, whatever they are.
HeaderBytes raw_header(uint8_t name_length, uint8_t ext_length, const std::string& name,
                       const std::string& ext) {
    HeaderBytes bytes{};
    bytes[0] = name_length;
    bytes[1] = ext_length;
    std::memcpy(&bytes[2], name.data(), std::min<size_t>(name.size(), 9));
    std::memcpy(&bytes[11], ext.data(), std::min<size_t>(ext.size(), 6));
    bytes[17] = 10;
    bytes[21] = 1;
    return bytes;
}

struct DecodeCase {
    const char* what;
    uint8_t name_length;
    uint8_t ext_length;
    std::string name;
    std::string ext;
    bool accepted;
};

TEST(DecodeHeader, RefusesNamesThatCouldChangeWhatAPathDoes) {
    using namespace std::string_literals;
    const DecodeCase cases[] = {
        {"name length 9", 9, 0, "ABCDEFGHI", "", false},
        {"name length 255", 255, 0, "ABCDEFGH", "", false},
        {"extension length 5", 3, 5, "ABC", ".ABCD", false},
        {"slash in name", 5, 0,
         "..\x2F"
         "AB",
         "", false},
        {"slash alone", 1, 0, "/", "", false},
        {"backslash in name", 4, 0, "A\\BC", "", false},
        {"colon in name", 2, 0, "C:", "", false},
        {"control character", 3, 0,
         "A\x01"
         "B",
         "", false},
        {"unit separator", 3, 0,
         "A\x1F"
         "B",
         "", false},
        {"delete character", 3, 0,
         "A\x7F"
         "B",
         "", false},
        {"line end", 3, 0, "AB\n", "", false},
        {"NUL before the stated length", 4, 0, "AB\0D"s, "", false},
        {"name shorter than its length", 8, 0, "ABC", "", false},
        {"name .", 1, 0, ".", "", false},
        {"name ..", 2, 0, "..", "", false},
        {"name .. with extension", 2, 4, "..", ".TXT", false},
        {"empty name and extension", 0, 0, "", "", false},
        {"empty name, extension . (the directory)", 0, 1, "", ".", false},
        {"slash in extension", 3, 2, "ABC", "./", false},
        {"backslash in extension", 3, 3, "ABC", ".\\A", false},
        {"colon in extension", 3, 2, "ABC", ".:", false},
        {"control character in extension", 3, 2, "ABC", ".\x1B", false},
        {"NUL in extension", 3, 3, "ABC", ".A\0"s, false},
        {"extension without its dot", 3, 3, "ABC", "ZIP", false},
        {"extension with a second dot", 3, 4, "ABC", ".Z.P", false},
        {"eight and four", 8, 4, "ABCDEFGH", ".ZIP", true},
        {"no extension", 6, 0, "README", "", true},
        {"extension a lone dot", 3, 1, "FOO", ".", !kWindows},  // trimmed to FOO there
        {"extension without a name", 0, 4, "", ".PRO", true},
        {"dot inside the name", 3, 2, "A.B", ".C", true},
        {"three dots", 3, 0, "...", "", !kWindows},
        {"blank and high bytes", 4, 0, "A B\xE9", "", true},
        // Windows opens its devices under these names, and trims trailing dots and blanks.
        {"device name", 3, 0, "CON", "", !kWindows},
        {"device name in lower case with an extension", 3, 4, "nul", ".txt", !kWindows},
        {"numbered device", 4, 4, "COM1", ".LOG", !kWindows},
        {"trailing blank", 4, 0, "ABC ", "", !kWindows},
        {"a device name inside a longer one", 5, 4, "CONSO", ".TXT", true},
        // The name ends at its stated length: what follows in the field is not part of it.
        {"bytes past the stated length", 3, 2, "ABC/..", ".C/:", true},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_header(raw_header(c.name_length, c.ext_length, c.name, c.ext));
        EXPECT_EQ(decoded.has_value(), c.accepted) << c.what;
        if (decoded && c.accepted) {
            EXPECT_EQ(decoded->name, c.name.substr(0, c.name_length)) << c.what;
            EXPECT_EQ(decoded->ext, c.ext.substr(0, c.ext_length)) << c.what;
        }
    }
}

TEST(DecodeHeader, ReadsSizeLeastSignificantByteFirstAndTheCount) {
    HeaderBytes bytes = raw_header(1, 0, "A", "");
    bytes[17] = 0x78;
    bytes[18] = 0x56;
    bytes[19] = 0x34;
    bytes[20] = 0x12;
    bytes[21] = 200;
    const auto decoded = decode_header(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->file_size, 0x12345678u);
    EXPECT_EQ(decoded->file_count, 200);
    EXPECT_EQ(header_file_size(bytes), 0x12345678u);
}

// A receiver that keeps its own name still takes the size of a header whose name it would refuse.
TEST(DecodeHeader, TheSizeIsReadWhateverTheNameFieldsHold) {
    HeaderBytes bytes = raw_header(2, 0, "..", "");
    bytes[17] = 0x0D;
    bytes[18] = 0x0C;
    bytes[19] = 0x0B;
    bytes[20] = 0x0A;
    ASSERT_FALSE(decode_header(bytes));
    EXPECT_EQ(header_file_size(bytes), 0x0A0B0C0Du);
}

TEST(DecodeHeader, DoesNotLookAtTheChecksum) {
    HeaderBytes bytes = encode_header(header_of("DATA", ".BIN", 5, 1));
    bytes[22] = 'x';
    EXPECT_FALSE(header_crc_ok(bytes));
    EXPECT_TRUE(decode_header(bytes));
}

}  // namespace
}  // namespace orva
