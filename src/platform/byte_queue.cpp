#include "platform/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace orva {

std::span<uint8_t> ByteQueue::reserve(size_t want) {
    if (data_.size() - tail_ < want && head_ > 0) {
        // Moved to the front only when the tail is short of room: once per lap, not per call.
        std::memmove(data_.data(), data_.data() + head_, size());
        tail_ -= head_;
        head_ = 0;
    }
    return {data_.data() + tail_, data_.size() - tail_};
}

size_t ByteQueue::take(uint8_t* dst, size_t n) {
    n = std::min(n, size());
    std::memcpy(dst, data_.data() + head_, n);
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
    return n;
}

}  // namespace orva
