#pragma once
// The bytes on their way through the cable in one direction. Some bytes carry line-state bits
// (break, parity or framing error) that the receiving end is told of just before the byte.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace nullmodem {

class LineQueue {
  public:
    explicit LineQueue(size_t capacity) : buf_(capacity) {}

    size_t size() const { return tail_ - head_; }
    size_t room() const { return buf_.size() - size(); }
    size_t capacity() const { return buf_.size(); }
    bool empty() const { return tail_ == head_; }

    // n must not exceed room().
    void push(const uint8_t* data, size_t n);
    void push_marked(uint8_t byte, uint8_t line_bits);

    // The longest run at the front whose bytes after the first carry no line bits;
    // `first_bits` gets the first byte's bits.
    std::span<const uint8_t> front_run(uint8_t& first_bits) const;
    void pop(size_t n);
    void clear();

  private:
    struct Mark {
        uint64_t position;  // absolute index of the byte
        uint8_t bits;
    };
    void make_room_at_tail(size_t n);

    std::vector<uint8_t> buf_;
    size_t head_ = 0;
    size_t tail_ = 0;
    uint64_t popped_ = 0;  // absolute index of the byte at head_
    std::deque<Mark> marks_;
};

}  // namespace nullmodem
