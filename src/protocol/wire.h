#pragma once
// What crosses the line: the control bytes and the 30-byte TransferHeader.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace orva {

constexpr uint8_t SYNC = 0x12;
constexpr uint8_t BATCH_END = 0x14;
constexpr uint8_t GO = 0x15;
constexpr uint8_t HEADER_BAD = 0x16;
constexpr uint8_t REASON_REQUEST = 0x52;

// Where each field of the 30 bytes sits.
constexpr size_t kHeaderSize = 30;
constexpr size_t kHeaderNameLengthOffset = 0;
constexpr size_t kHeaderExtLengthOffset = 1;
constexpr size_t kHeaderNameOffset = 2;   // 9 bytes, the last always zero
constexpr size_t kHeaderExtOffset = 11;   // 6 bytes, the last two always zero
constexpr size_t kHeaderSizeOffset = 17;  // 32 bits, least significant byte first
constexpr size_t kHeaderCountOffset = 21;
constexpr size_t kHeaderCrcOffset = 22;  // 8 characters
using HeaderBytes = std::array<uint8_t, kHeaderSize>;

struct TransferHeader {
    uint8_t name_length = 0;  // 0..8
    uint8_t ext_length = 0;   // 0..4, the dot included
    std::string name;         // upper case, at most 8 characters
    std::string ext;          // the dot and at most 3 characters, or empty
    uint32_t file_size = 0;
    uint8_t file_count = 0;
};

// The 30 bytes of a header, with its CRC text at offsets 22..29.
HeaderBytes encode_header(const TransferHeader& header);
// Whether the CRC text at offsets 22..29 matches the first 22 bytes, exactly and case included.
bool header_crc_ok(const HeaderBytes& bytes);
// The file size a header announces, whatever its name fields hold.
uint32_t header_file_size(const HeaderBytes& bytes);
// The header's fields, or nullopt when its name or extension could change what a path does
// (lengths above 8 or 4, a separator, a colon, a control character, a NUL inside the stated
// length, a name of "." or "..", an extension that is not a dot and plain characters, or a name
// and extension that together are empty, "." or ".."). A peer's name is outside input. Does
// not look at the CRC.
std::optional<TransferHeader> decode_header(const HeaderBytes& bytes);

}  // namespace orva
