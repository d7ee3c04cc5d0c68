#include "platform/telnet_codec.h"

#include <algorithm>
#include <cstring>

namespace orva::telnet {

void Decoder::append_payload(const uint8_t* src, size_t n) {
    size_t room = kMaxPayload - payload_size_;
    if (n > room) truncated_ = true;
    n = std::min(n, room);
    std::memcpy(payload_.data() + payload_size_, src, n);
    payload_size_ += n;
}

void Decoder::finish_subnegotiation() {
    event_ = Event{Event::Kind::kSubnegotiation, kSb, sb_option_,
                   std::span<const uint8_t>(payload_.data(), payload_size_), truncated_};
}

DecodeStep Decoder::decode(std::span<const uint8_t> in, std::span<uint8_t> out) {
    size_t i = 0;
    size_t o = 0;
    const size_t n = in.size();
    while (i < n) {
        switch (state_) {
            case State::kData: {
                // Runs of plain data are copied whole; only IAC needs a look.
                size_t room = out.size() - o;
                if (room == 0) return {i, o, false};
                size_t len = std::min(n - i, room);
                const void* hit = std::memchr(in.data() + i, kIac, len);
                size_t run = hit ? static_cast<const uint8_t*>(hit) - (in.data() + i) : len;
                std::memcpy(out.data() + o, in.data() + i, run);
                i += run;
                o += run;
                if (hit) {
                    ++i;
                    state_ = State::kIac;
                }
                break;
            }
            case State::kIac: {
                uint8_t b = in[i];
                if (b == kIac) {
                    if (o == out.size()) return {i, o, false};
                    out[o++] = kIac;
                    ++i;
                    state_ = State::kData;
                    break;
                }
                ++i;
                if (b >= kWill && b <= kDont) {
                    verb_ = b;
                    state_ = State::kOption;
                    break;
                }
                if (b == kSb) {
                    payload_size_ = 0;
                    truncated_ = false;
                    state_ = State::kSbOption;
                    break;
                }
                state_ = State::kData;
                event_ = Event{Event::Kind::kCommand, b, 0, {}, false};
                return {i, o, true};
            }
            case State::kOption:
                event_ = Event{Event::Kind::kNegotiation, verb_, in[i], {}, false};
                ++i;
                state_ = State::kData;
                return {i, o, true};
            case State::kSbOption:
                sb_option_ = in[i++];
                state_ = State::kSbData;
                break;
            case State::kSbData: {
                const void* hit = std::memchr(in.data() + i, kIac, n - i);
                size_t run = hit ? static_cast<const uint8_t*>(hit) - (in.data() + i) : n - i;
                append_payload(in.data() + i, run);
                i += run;
                if (hit) {
                    ++i;
                    state_ = State::kSbIac;
                }
                break;
            }
            case State::kSbIac: {
                uint8_t b = in[i];
                if (b == kIac) {
                    append_payload(&b, 1);
                    ++i;
                    state_ = State::kSbData;
                    break;
                }
                // SE ends it; any other command also ends it (a peer that forgot SE), and is
                // then read as a command of its own.
                if (b == kSe) {
                    ++i;
                    state_ = State::kData;
                } else {
                    state_ = State::kIac;
                }
                finish_subnegotiation();
                return {i, o, true};
            }
        }
    }
    return {i, o, false};
}

EscapeStep escape_data(std::span<const uint8_t> in, std::span<uint8_t> out) {
    size_t i = 0;
    size_t o = 0;
    while (i < in.size() && o < out.size()) {
        size_t len = std::min(in.size() - i, out.size() - o);
        const void* hit = std::memchr(in.data() + i, kIac, len);
        size_t run = hit ? static_cast<const uint8_t*>(hit) - (in.data() + i) : len;
        std::memcpy(out.data() + o, in.data() + i, run);
        i += run;
        o += run;
        if (!hit) continue;
        if (out.size() - o < 2) break;
        out[o++] = kIac;
        out[o++] = kIac;
        ++i;
    }
    return {i, o};
}

void append_escaped(std::vector<uint8_t>& out, std::span<const uint8_t> in) {
    size_t start = out.size();
    out.resize(start + escaped_bound(in.size()));
    EscapeStep step = escape_data(in, std::span<uint8_t>(out.data() + start, out.size() - start));
    out.resize(start + step.produced);
}

EscapedCut escaped_cut(std::span<const uint8_t> data, size_t sent) {
    size_t i = 0;
    size_t covered = 0;
    while (i < data.size() && covered < sent) {
        size_t len = std::min(data.size() - i, sent - covered);
        const void* hit = std::memchr(data.data() + i, kIac, len);
        size_t run = hit ? static_cast<const uint8_t*>(hit) - (data.data() + i) : len;
        i += run;
        covered += run;
        if (!hit) break;
        if (sent - covered < 2) return {i, true};
        ++i;
        covered += 2;
    }
    return {i, false};
}

void append_command(std::vector<uint8_t>& out, uint8_t code) {
    out.push_back(kIac);
    out.push_back(code);
}

void append_negotiation(std::vector<uint8_t>& out, uint8_t verb, uint8_t option) {
    out.push_back(kIac);
    out.push_back(verb);
    out.push_back(option);
}

void append_subnegotiation(std::vector<uint8_t>& out, uint8_t option,
                           std::span<const uint8_t> payload) {
    out.push_back(kIac);
    out.push_back(kSb);
    out.push_back(option);
    append_escaped(out, payload);
    out.push_back(kIac);
    out.push_back(kSe);
}

void append_com_port(std::vector<uint8_t>& out, uint8_t command, uint8_t value) {
    const uint8_t payload[] = {command, value};
    append_subnegotiation(out, kOptComPort, payload);
}

void append_com_port_u32(std::vector<uint8_t>& out, uint8_t command, uint32_t value) {
    const uint8_t payload[] = {command, static_cast<uint8_t>(value >> 24),
                               static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                               static_cast<uint8_t>(value)};
    append_subnegotiation(out, kOptComPort, payload);
}

uint32_t read_u32(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4) return 0;
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

}  // namespace orva::telnet
