// The 30-byte header from a hostile peer: the decoder's name checks, and encode/decode agreeing.
#include <cctype>
#include <cstring>
#include <filesystem>

#include "fuzz_input.h"
#include "protocol/crc32.h"
#include "protocol/wire.h"

using orva::fuzz::FuzzInput;

namespace {

// A received name must stay a single entry of the directory it is stored in.
void check_stays_in_directory(const std::string& joined) {
    for (unsigned char c : joined) {
        FUZZ_CHECK(c != '/' && c != '\\' && c != ':');
        FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    }
    const std::filesystem::path dir = "/target/dir";
    const std::filesystem::path full = (dir / joined).lexically_normal();
    FUZZ_CHECK(full.parent_path() == dir);
    FUZZ_CHECK(full.filename() == joined);
}

void check_decoded(const orva::TransferHeader& h) {
    FUZZ_CHECK(h.name.size() == h.name_length && h.name_length <= 8);
    FUZZ_CHECK(h.ext.size() == h.ext_length && h.ext_length <= 4);
    FUZZ_CHECK(h.ext.empty() || (h.ext[0] == '.' && h.ext.find('.', 1) == std::string::npos));
    check_stays_in_directory(h.name + h.ext);
}

bool same_fields(const orva::TransferHeader& a, const orva::TransferHeader& b) {
    return a.name_length == b.name_length && a.ext_length == b.ext_length && a.name == b.name &&
           a.ext == b.ext && a.file_size == b.file_size && a.file_count == b.file_count;
}

// Bytes as they came off the line.
void fuzz_raw(FuzzInput& in) {
    orva::HeaderBytes bytes{};
    auto raw = in.bytes(bytes.size());
    std::memcpy(bytes.data(), raw.data(), raw.size());
    // The CRC text is usually wrong by chance; let the fuzzer also try headers that pass it.
    if (in.flag())
        bytes = orva::encode_header(orva::decode_header(bytes).value_or(orva::TransferHeader{}));
    const bool crc_ok = orva::header_crc_ok(bytes);
    auto decoded = orva::decode_header(bytes);
    if (!decoded) return;
    check_decoded(*decoded);

    const orva::HeaderBytes again = orva::encode_header(*decoded);
    FUZZ_CHECK(orva::header_crc_ok(again));
    auto redecoded = orva::decode_header(again);
    FUZZ_CHECK(redecoded && same_fields(*redecoded, *decoded));
    // With the unused bytes zero, a header that passed its CRC is exactly what encoding gives.
    bool padding_zero = true;
    for (size_t i = 2 + decoded->name_length; i < 11; ++i) padding_zero &= bytes[i] == 0;
    for (size_t i = 11 + decoded->ext_length; i < 17; ++i) padding_zero &= bytes[i] == 0;
    if (crc_ok && padding_zero) FUZZ_CHECK(again == bytes);

    // Any one flipped bit of the covered bytes, or a changed case in the CRC text, is caught.
    size_t bit = in.below(orva::kHeaderCrcOffset * 8);
    orva::HeaderBytes flipped = again;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    FUZZ_CHECK(!orva::header_crc_ok(flipped));
    for (size_t i = orva::kHeaderCrcOffset; i < orva::kHeaderSize; ++i) {
        if (!std::isalpha(again[i])) continue;
        orva::HeaderBytes recased = again;
        recased[i] ^= 0x20;
        FUZZ_CHECK(!orva::header_crc_ok(recased));
        break;
    }
}

// Fields a sender might put together: a header is refused or comes back as it was sent.
void fuzz_fields(FuzzInput& in) {
    orva::TransferHeader h;
    h.name = in.text(8);
    h.ext = in.text(4);
    h.name_length = static_cast<uint8_t>(in.flag() ? in.byte() : h.name.size());
    h.ext_length = static_cast<uint8_t>(in.flag() ? in.byte() : h.ext.size());
    for (int i = 0; i < 4; ++i) h.file_size = (h.file_size << 8) | in.byte();
    h.file_count = in.byte();
    const orva::HeaderBytes bytes = orva::encode_header(h);
    FUZZ_CHECK(orva::header_crc_ok(bytes));
    auto decoded = orva::decode_header(bytes);
    if (!decoded) return;
    check_decoded(*decoded);
    FUZZ_CHECK(decoded->file_size == h.file_size && decoded->file_count == h.file_count);
    if (h.name_length == h.name.size() && h.ext_length == h.ext.size())
        FUZZ_CHECK(same_fields(*decoded, h));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    if (in.flag())
        fuzz_fields(in);
    else
        fuzz_raw(in);
    return 0;
}
