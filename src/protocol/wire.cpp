#include "protocol/wire.h"

#include <algorithm>
#include <cstring>

#include "platform/native_names.h"
#include "protocol/crc32.h"

namespace orva {
namespace {

constexpr size_t kNameCapacity = 8;  // offset 10 stays zero
constexpr size_t kExtCapacity = 4;   // offsets 15 and 16 stay zero
constexpr size_t kCrcTextLength = 8;

std::string expected_crc_text(const HeaderBytes& bytes) {
    return crc_text(crc32_block(bytes.data(), kHeaderCrcOffset));
}

// Characters that would let a received name reach outside its directory or confuse a path.
bool harmless_in_name(uint8_t c) {
    return c >= 0x20 && c != 0x7F && c != '/' && c != '\\' && c != ':';
}

bool harmless_text(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return harmless_in_name(static_cast<uint8_t>(c)); });
}

// The extension is a dot followed by plain characters, or nothing.
bool well_formed_ext(const std::string& ext) {
    if (ext.empty()) return true;
    return ext[0] == '.' && ext.find('.', 1) == std::string::npos;
}

}  // namespace

HeaderBytes encode_header(const TransferHeader& header) {
    HeaderBytes bytes{};
    bytes[kHeaderNameLengthOffset] = header.name_length;
    bytes[kHeaderExtLengthOffset] = header.ext_length;
    std::memcpy(&bytes[kHeaderNameOffset], header.name.data(),
                std::min(header.name.size(), kNameCapacity));
    std::memcpy(&bytes[kHeaderExtOffset], header.ext.data(),
                std::min(header.ext.size(), kExtCapacity));
    for (size_t i = 0; i < 4; ++i)
        bytes[kHeaderSizeOffset + i] = static_cast<uint8_t>(header.file_size >> (8 * i));
    bytes[kHeaderCountOffset] = header.file_count;
    const std::string text = expected_crc_text(bytes);
    std::memcpy(&bytes[kHeaderCrcOffset], text.data(), kCrcTextLength);
    return bytes;
}

bool header_crc_ok(const HeaderBytes& bytes) {
    const std::string text = expected_crc_text(bytes);
    return std::memcmp(&bytes[kHeaderCrcOffset], text.data(), kCrcTextLength) == 0;
}

uint32_t header_file_size(const HeaderBytes& bytes) {
    uint32_t size = 0;
    for (size_t i = 0; i < 4; ++i)
        size |= static_cast<uint32_t>(bytes[kHeaderSizeOffset + i]) << (8 * i);
    return size;
}

std::optional<TransferHeader> decode_header(const HeaderBytes& bytes) {
    TransferHeader header;
    header.name_length = bytes[kHeaderNameLengthOffset];
    header.ext_length = bytes[kHeaderExtLengthOffset];
    if (header.name_length > kNameCapacity || header.ext_length > kExtCapacity) return std::nullopt;
    header.name.assign(reinterpret_cast<const char*>(&bytes[kHeaderNameOffset]),
                       header.name_length);
    header.ext.assign(reinterpret_cast<const char*>(&bytes[kHeaderExtOffset]), header.ext_length);
    // A NUL inside the stated length is a control character too, so this also refuses it.
    if (!harmless_text(header.name) || !harmless_text(header.ext)) return std::nullopt;
    if (!well_formed_ext(header.ext)) return std::nullopt;
    // The joined name must not be the directory itself or its parent ("" + "." is ".").
    const std::string joined = header.name + header.ext;
    if (header.name == "." || header.name == ".." || joined.empty() || joined == "." ||
        joined == "..")
        return std::nullopt;
    if (refused_by_file_system(joined)) return std::nullopt;  // CON, NUL.TXT, "A." on Windows
    header.file_size = header_file_size(bytes);
    header.file_count = bytes[kHeaderCountOffset];
    return header;
}

}  // namespace orva
