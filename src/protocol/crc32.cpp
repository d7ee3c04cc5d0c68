#include "protocol/crc32.h"

#include <array>
#include <cstdio>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORVA_CRC_CLMUL 1
#endif

namespace orva {
namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t entry = n;
        for (int bit = 0; bit < 8; ++bit)
            entry = (entry & 1u) ? (entry >> 1) ^ kReflectedPolynomial : entry >> 1;
        table[n] = entry;
    }
    return table;
}

// Built by the compiler: the table is constant data, never computed at start-up.
constexpr std::array<uint32_t, 256> kTable = make_table();
static_assert(kTable[1] == 0x77073096u);
static_assert(kTable[255] == 0x2D02EF8Du);

// Slicing by 16: kSlices[k][n] is the register after byte n followed by k zero bytes, so that
// sixteen independent look-ups replace sixteen dependent steps. Slice 0 is the table above.
constexpr size_t kSliceCount = 16;
using SliceTables = std::array<std::array<uint32_t, 256>, kSliceCount>;

constexpr SliceTables make_slices() {
    SliceTables slices{};
    slices[0] = kTable;
    for (size_t k = 1; k < kSliceCount; ++k)
        for (size_t n = 0; n < 256; ++n) {
            const uint32_t previous = slices[k - 1][n];
            slices[k][n] = (previous >> 8) ^ kTable[previous & 0xFFu];
        }
    return slices;
}

constexpr SliceTables kSlices = make_slices();
static_assert(kSlices[0][255] == kTable[255]);
// One zero byte after 0x80 is the same as the byte-wise step.
static_assert(kSlices[1][0x80] == ((kTable[0x80] >> 8) ^ kTable[kTable[0x80] & 0xFFu]));

// Little-endian assembly from single bytes: no alignment or host byte order assumed, and the
// compiler turns it into one load where the host allows.
inline uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t bytewise(const uint8_t* buffer, size_t length, uint32_t crc) {
    for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kTable[(crc ^ buffer[i]) & 0xFFu];
    return crc;
}

#ifdef ORVA_CRC_CLMUL
// Folding with carry-less multiplication, where the processor has it: four 128-bit lanes are
// carried 512 bits ahead per step, folded into one, reduced to 64 and then 32 bits, and a
// Barrett reduction gives the register. The constants are x^n mod P for the fold distances
// (bit-reflected, shifted by one), P itself and its Barrett quotient.
constexpr uint64_t kFold512Low = 0x154442bd4, kFold512High = 0x1c6e41596;
constexpr uint64_t kFold128Low = 0x1751997d0, kFold128High = 0x0ccaa009e;
constexpr uint64_t kFold64 = 0x163cd6124;
constexpr uint64_t kPolynomial = 0x1db710641, kBarrett = 0x1f7011641;

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__attribute__((target("pclmul,sse2"))) inline __m128i load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// length: at least 64, a multiple of 16.
__attribute__((target("pclmul,sse2"))) uint32_t folded(const uint8_t* buffer, size_t length,
                                                       uint32_t crc) {
    const __m128i k512 =
        _mm_set_epi64x(static_cast<long long>(kFold512High), static_cast<long long>(kFold512Low));
    const __m128i k128 =
        _mm_set_epi64x(static_cast<long long>(kFold128High), static_cast<long long>(kFold128Low));
    const __m128i k64 = _mm_set_epi64x(0, static_cast<long long>(kFold64));
    const __m128i barrett =
        _mm_set_epi64x(static_cast<long long>(kBarrett), static_cast<long long>(kPolynomial));
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);

    __m128i x0 = _mm_xor_si128(load16(buffer), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load16(buffer + 16);
    __m128i x2 = load16(buffer + 32);
    __m128i x3 = load16(buffer + 48);
    buffer += 64;
    length -= 64;
    while (length >= 64) {
        x0 = fold(x0, k512, load16(buffer));
        x1 = fold(x1, k512, load16(buffer + 16));
        x2 = fold(x2, k512, load16(buffer + 32));
        x3 = fold(x3, k512, load16(buffer + 48));
        buffer += 64;
        length -= 64;
    }
    x0 = fold(x0, k128, x1);
    x0 = fold(x0, k128, x2);
    x0 = fold(x0, k128, x3);
    for (; length >= 16; buffer += 16, length -= 16) x0 = fold(x0, k128, load16(buffer));

    __m128i t = _mm_clmulepi64_si128(x0, k128, 0x10);
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), t);
    t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), k64, 0x00);
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 4), t);
    t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    x0 = _mm_xor_si128(x0, t);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x0, 4)));
}

// Asked once, on first use: the processor's feature bits are read explicitly, since a check
// from another static initialiser could run before the runtime has read them.
bool have_clmul() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    }();
    return yes;
}
#endif

}  // namespace

uint32_t crc32_update_byte(uint8_t byte, uint32_t crc) {
    return (crc >> 8) ^ kTable[(crc ^ byte) & 0xFFu];
}

uint32_t crc32_continue(const uint8_t* buffer, size_t length, uint32_t crc) {
#ifdef ORVA_CRC_CLMUL
    if (length >= 64 && have_clmul()) {
        const size_t whole = length & ~static_cast<size_t>(15);
        crc = folded(buffer, whole, crc);
        buffer += whole;
        length -= whole;
    }
#endif
    const auto& t = kSlices;
    while (length >= kSliceCount) {
        const uint32_t w0 = load_le32(buffer) ^ crc;
        const uint32_t w1 = load_le32(buffer + 4);
        const uint32_t w2 = load_le32(buffer + 8);
        const uint32_t w3 = load_le32(buffer + 12);
        // The first byte has the most bytes after it, so it takes the highest slice.
        crc = t[15][w0 & 0xFFu] ^ t[14][(w0 >> 8) & 0xFFu] ^ t[13][(w0 >> 16) & 0xFFu] ^
              t[12][w0 >> 24] ^ t[11][w1 & 0xFFu] ^ t[10][(w1 >> 8) & 0xFFu] ^
              t[9][(w1 >> 16) & 0xFFu] ^ t[8][w1 >> 24] ^ t[7][w2 & 0xFFu] ^
              t[6][(w2 >> 8) & 0xFFu] ^ t[5][(w2 >> 16) & 0xFFu] ^ t[4][w2 >> 24] ^
              t[3][w3 & 0xFFu] ^ t[2][(w3 >> 8) & 0xFFu] ^ t[1][(w3 >> 16) & 0xFFu] ^
              t[0][w3 >> 24];
        buffer += kSliceCount;
        length -= kSliceCount;
    }
    return bytewise(buffer, length, crc);
}

uint32_t crc32_block(const uint8_t* buffer, size_t length) {
    return crc32_continue(buffer, length, kCrcPreset);
}

std::string crc_text(uint32_t crc) {
    char text[9];
    std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(crc));
    return text;
}

}  // namespace orva
