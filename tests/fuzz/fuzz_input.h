#pragma once
// Helpers shared by the fuzz targets: a reader that turns the fuzzer's bytes into choices, and a
// check that stops the run with a message (libFuzzer then keeps the input as a reproducer).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace orva::fuzz {

class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t left() const { return size_ - pos_; }
    // The next byte, or 0 once the input is used up.
    uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    // A number in [0, bound), from one or two bytes.
    size_t below(size_t bound) {
        if (bound <= 1) return 0;
        size_t value = byte();
        if (bound > 256) value = (value << 8) | byte();
        return value % bound;
    }
    bool flag() { return byte() & 1; }
    // Up to n bytes (fewer at the end of the input).
    std::span<const uint8_t> bytes(size_t n) {
        n = std::min(n, left());
        std::span<const uint8_t> out(data_ + pos_, n);
        pos_ += n;
        return out;
    }
    std::span<const uint8_t> rest() { return bytes(left()); }
    // Up to `limit` bytes made of a short pattern from the input repeated, so that a short
    // input can still fill a socket.
    std::vector<uint8_t> repeated(size_t limit) {
        size_t n = below(limit + 1);
        auto pattern = bytes(1 + below(8));
        std::vector<uint8_t> out;
        if (pattern.empty() || n == 0) return out;
        // Doubling copies: a byte at a time, 32 KiB of it was most of a network run's time.
        out.resize(n);
        size_t filled = std::min(n, pattern.size());
        std::copy_n(pattern.begin(), filled, out.begin());
        while (filled < n) {
            const size_t more = std::min(filled, n - filled);
            std::copy_n(out.begin(), more, out.begin() + static_cast<std::ptrdiff_t>(filled));
            filled += more;
        }
        return out;
    }
    // A length-prefixed text of at most `limit` bytes.
    std::string text(size_t limit) {
        auto raw = bytes(below(limit + 1));
        return std::string(raw.begin(), raw.end());
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    std::abort();
}

}  // namespace orva::fuzz

// Not assert(): it must hold in every build type.
#define FUZZ_CHECK(cond) \
    ((cond) ? static_cast<void>(0) : ::orva::fuzz::fail(__FILE__, __LINE__, #cond))
