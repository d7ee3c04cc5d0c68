#pragma once
// A bounded first-in first-out byte buffer in one contiguous block: producers write straight
// into its free tail and consumers copy runs out of its head, with no per-byte work.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orva {

class ByteQueue {
  public:
    explicit ByteQueue(size_t capacity) : data_(capacity) {}

    size_t size() const { return tail_ - head_; }
    bool empty() const { return head_ == tail_; }
    size_t capacity() const { return data_.size(); }

    // At least `want` bytes (fewer when the queue is that full) of contiguous free space after
    // the newest byte; commit() makes n of them count.
    std::span<uint8_t> reserve(size_t want);
    void commit(size_t n) { tail_ += n; }
    // The bytes held, oldest first; valid until the next change.
    std::span<const uint8_t> data() const { return {data_.data() + head_, size()}; }
    // Copies up to n of the oldest bytes out and drops them.
    size_t take(uint8_t* dst, size_t n);
    void clear() { head_ = tail_ = 0; }

  private:
    std::vector<uint8_t> data_;
    size_t head_ = 0;
    size_t tail_ = 0;
};

}  // namespace orva
