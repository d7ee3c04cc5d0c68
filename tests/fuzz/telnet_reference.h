#pragma once
// A plain, unoptimised Telnet reader that the fuzz targets compare the real decoder against:
// it keeps every data byte and records each command, negotiation and subnegotiation.
#include <cstdint>
#include <span>
#include <vector>

namespace orva::fuzz {

struct TelnetItem {
    enum Kind : uint8_t { kCommand, kNegotiation, kSubnegotiation } kind;
    uint8_t code;
    uint8_t option;
    std::vector<uint8_t> payload;  // the first 256 bytes only
    bool truncated;
    bool operator==(const TelnetItem&) const = default;
};

struct TelnetReading {
    std::vector<uint8_t> data;
    std::vector<TelnetItem> items;
    // Index into data at which each item came (items keep their place in the stream).
    std::vector<size_t> item_at;
};

// A subnegotiation ends at IAC SE, or at IAC and any other command, which is then read as well.
inline TelnetReading read_telnet(std::span<const uint8_t> in) {
    constexpr uint8_t kIac = 255, kSb = 250, kSe = 240, kWill = 251, kDont = 254;
    TelnetReading r;
    auto add = [&r](TelnetItem item) {
        r.items.push_back(std::move(item));
        r.item_at.push_back(r.data.size());
    };
    size_t i = 0;
    while (i < in.size()) {
        if (in[i] != kIac) {
            r.data.push_back(in[i++]);
            continue;
        }
        if (++i >= in.size()) break;
        uint8_t code = in[i++];
        if (code == kIac) {
            r.data.push_back(kIac);
        } else if (code >= kWill && code <= kDont) {
            if (i >= in.size()) break;
            add({TelnetItem::kNegotiation, code, in[i++], {}, false});
        } else if (code == kSb) {
            if (i >= in.size()) break;
            TelnetItem item{TelnetItem::kSubnegotiation, kSb, in[i++], {}, false};
            bool ended = false;
            while (i < in.size()) {
                uint8_t b = in[i++];
                if (b == kIac) {
                    if (i >= in.size()) break;
                    if (in[i] == kIac) {
                        b = kIac;
                        ++i;
                    } else {
                        ended = true;
                        if (in[i] == kSe)
                            ++i;
                        else
                            --i;  // the IAC starts the next command
                        break;
                    }
                }
                if (item.payload.size() < 256)
                    item.payload.push_back(b);
                else
                    item.truncated = true;
            }
            if (!ended) break;
            add(std::move(item));
        } else {
            add({TelnetItem::kCommand, code, 0, {}, false});
        }
    }
    return r;
}

}  // namespace orva::fuzz
