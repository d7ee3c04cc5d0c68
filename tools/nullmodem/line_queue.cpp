#include "line_queue.h"

#include <cstring>

namespace nullmodem {

void LineQueue::make_room_at_tail(size_t n) {
    if (buf_.size() - tail_ >= n) return;
    size_t used = size();
    std::memmove(buf_.data(), buf_.data() + head_, used);
    head_ = 0;
    tail_ = used;
}

void LineQueue::push(const uint8_t* data, size_t n) {
    if (n == 0) return;
    make_room_at_tail(n);
    std::memcpy(buf_.data() + tail_, data, n);
    tail_ += n;
}

void LineQueue::push_marked(uint8_t byte, uint8_t line_bits) {
    marks_.push_back({popped_ + size(), line_bits});
    push(&byte, 1);
}

std::span<const uint8_t> LineQueue::front_run(uint8_t& first_bits) const {
    first_bits = 0;
    size_t run = size();
    size_t next = 0;
    if (!marks_.empty() && marks_.front().position == popped_) {
        first_bits = marks_.front().bits;
        next = 1;
    }
    if (next < marks_.size()) {
        uint64_t distance = marks_[next].position - popped_;
        if (distance < run) run = static_cast<size_t>(distance);
    }
    return {buf_.data() + head_, run};
}

void LineQueue::pop(size_t n) {
    head_ += n;
    popped_ += n;
    while (!marks_.empty() && marks_.front().position < popped_) marks_.pop_front();
    if (head_ == tail_) head_ = tail_ = 0;
}

void LineQueue::clear() {
    popped_ += size();
    head_ = tail_ = 0;
    marks_.clear();
}

}  // namespace nullmodem
