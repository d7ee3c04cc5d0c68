#include "byte_faults.h"

#include <algorithm>

#include "log.h"
#include "platform/telnet_codec.h"

namespace nullmodem {

ByteFaults::ByteFaults(const DirectionFaults& faults) {
    for (const ByteChange& c : faults.corrupt)
        points_.push_back({c.byte, Kind::kCorrupt, c.value.has_value(), c.value.value_or(0), 0});
    for (uint64_t n : faults.parity_errors) points_.push_back({n, Kind::kParity, false, 0, 0});
    for (uint64_t n : faults.framing_errors) points_.push_back({n, Kind::kFraming, false, 0, 0});
    for (const ByteRange& r : faults.drops)
        points_.push_back({r.first, Kind::kDrop, false, 0, r.count});
    std::stable_sort(points_.begin(), points_.end(),
                     [](const Point& x, const Point& y) { return x.byte < y.byte; });
}

uint64_t ByteFaults::next_point() const {
    return next_ < points_.size() ? points_[next_].byte : UINT64_MAX;
}

void ByteFaults::pass(const uint8_t* data, size_t n, LineQueue& queue) {
    size_t i = 0;
    while (i < n) {
        const uint64_t number = count_ + 1;
        uint8_t byte = data[i];
        uint8_t bits = 0;
        bool changed = false;
        while (next_ < points_.size() && points_[next_].byte <= number) {
            const Point& p = points_[next_++];
            switch (p.kind) {
                case Kind::kCorrupt:
                    byte = p.has_value ? p.value : static_cast<uint8_t>(byte ^ 0x01);
                    changed = true;
                    break;
                case Kind::kParity:
                    bits |= orva::telnet::kLinestateParity;
                    break;
                case Kind::kFraming:
                    bits |= orva::telnet::kLinestateFraming;
                    break;
                case Kind::kDrop:
                    drop_until_ = std::max(drop_until_, number + p.count);
                    break;
            }
        }
        if (number < drop_until_) {
            uint64_t limit = std::min(drop_until_, next_point());
            size_t skip = static_cast<size_t>(std::min<uint64_t>(n - i, limit - number));
            note("dropped %zu byte(s) from byte %llu", skip,
                 static_cast<unsigned long long>(number));
            i += skip;
            count_ += skip;
            dropped_ += skip;
            continue;
        }
        if (changed || bits) {
            note("byte %llu: 0x%02x -> 0x%02x, line bits 0x%02x",
                 static_cast<unsigned long long>(number), data[i], byte, bits);
            if (bits)
                queue.push_marked(byte, bits);
            else
                queue.push(&byte, 1);
            ++i;
            ++count_;
            continue;
        }
        size_t run = static_cast<size_t>(std::min<uint64_t>(n - i, next_point() - number));
        queue.push(data + i, run);
        i += run;
        count_ += run;
    }
}

}  // namespace nullmodem
