// The byte-marking decoder of a serial line read with PARMRK, fed in reads of any size.
#include <vector>

#include "fuzz_input.h"
#include "platform/linux/termios_device.h"

using orva::fuzz::FuzzInput;

namespace {

struct Marked {
    std::vector<uint8_t> raw;        // what the driver delivers
    std::vector<uint8_t> data;       // the data bytes that should come out
    std::vector<size_t> break_ends;  // raw offsets just past each break mark
    std::vector<size_t> bad_ends;    // ... and past each byte marked as received in error
};

// Random line events in the driver's encoding: 0xFF doubled, a break as FF 00 00, a byte c
// received with an error as FF 00 c (c = 0 would read as a break, as it does on a real line).
Marked encode_events(FuzzInput& in) {
    Marked m;
    while (!in.empty()) {
        uint8_t kind = in.byte();
        uint8_t value = in.byte();
        if (kind < 0xF0) {
            m.raw.push_back(value);
            if (value == 0xFF) m.raw.push_back(0xFF);
            m.data.push_back(value);
        } else if (kind < 0xF8 || value == 0) {
            m.raw.insert(m.raw.end(), {0xFF, 0x00, 0x00});
            m.break_ends.push_back(m.raw.size());
        } else {
            m.raw.insert(m.raw.end(), {0xFF, 0x00, value});
            m.data.push_back(value);
            m.bad_ends.push_back(m.raw.size());
        }
    }
    return m;
}

bool ends_in(const std::vector<size_t>& ends, size_t from, size_t to) {
    for (size_t end : ends)
        if (end > from && end <= to) return true;
    return false;
}

// Decoding an encoding in place, cut anywhere, gives the data back and each mark in its read.
void fuzz_round_trip(FuzzInput& in) {
    FuzzInput cuts(nullptr, 0);
    const size_t cut_bytes = in.below(64);
    auto cut_source = in.bytes(cut_bytes);
    cuts = FuzzInput(cut_source.data(), cut_source.size());
    Marked m = encode_events(in);

    orva::MarkDecoder decoder;
    std::vector<uint8_t> out;
    size_t pos = 0;
    while (pos < m.raw.size()) {
        size_t n = std::min(m.raw.size() - pos, 1 + cuts.below(300));
        // Exactly the read's size, so that writing past it is caught.
        std::vector<uint8_t> buffer(m.raw.begin() + pos, m.raw.begin() + pos + n);
        orva::MarkDecoder::Result r = decoder.decode(buffer.data(), n, buffer.data());
        FUZZ_CHECK(r.bytes <= n);
        FUZZ_CHECK(r.broke == ends_in(m.break_ends, pos, pos + n));
        FUZZ_CHECK(r.bad_byte == ends_in(m.bad_ends, pos, pos + n));
        out.insert(out.end(), buffer.begin(), buffer.begin() + r.bytes);
        pos += n;
    }
    FUZZ_CHECK(out == m.data);
}

// Any bytes at all (a driver that marks differently, or noise): how the input is cut into reads
// never changes what comes out.
void fuzz_any_bytes(FuzzInput& in) {
    const size_t cut_bytes = in.below(64);
    auto cut_source = in.bytes(cut_bytes);
    FuzzInput cuts(cut_source.data(), cut_source.size());
    auto raw = in.rest();

    orva::MarkDecoder whole;
    std::vector<uint8_t> expected(raw.size() + 1);
    orva::MarkDecoder::Result all = whole.decode(raw.data(), raw.size(), expected.data());
    FUZZ_CHECK(all.bytes <= raw.size());
    expected.resize(all.bytes);

    orva::MarkDecoder decoder;
    std::vector<uint8_t> out;
    bool broke = false, bad = false;
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t n = std::min(raw.size() - pos, 1 + cuts.below(300));
        // Decoded in place in a buffer of exactly the read's size, as the device does.
        std::vector<uint8_t> buffer(raw.begin() + pos, raw.begin() + pos + n);
        orva::MarkDecoder::Result r = decoder.decode(buffer.data(), n, buffer.data());
        FUZZ_CHECK(r.bytes <= n);
        out.insert(out.end(), buffer.begin(), buffer.begin() + r.bytes);
        broke |= r.broke;
        bad |= r.bad_byte;
        pos += n;
    }
    FUZZ_CHECK(out == expected);
    FUZZ_CHECK(broke == all.broke && bad == all.bad_byte);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    if (in.flag())
        fuzz_any_bytes(in);
    else
        fuzz_round_trip(in);
    return 0;
}
