#pragma once
// The faults that act on single bytes of one direction: corrupted values, parity and framing
// errors, drops. Applied as the bytes enter the cable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "line_queue.h"
#include "options.h"

namespace nullmodem {

class ByteFaults {
  public:
    explicit ByteFaults(const DirectionFaults& faults);

    // Puts n bytes the sender sent into `queue` as the faults change them. The queue must have
    // room for n.
    void pass(const uint8_t* data, size_t n, LineQueue& queue);
    uint64_t bytes_sent() const { return count_; }
    uint64_t bytes_dropped() const { return dropped_; }

  private:
    enum class Kind : uint8_t { kCorrupt, kParity, kFraming, kDrop };
    struct Point {
        uint64_t byte;
        Kind kind;
        bool has_value;
        uint8_t value;
        uint64_t count;
    };
    uint64_t next_point() const;

    std::vector<Point> points_;  // sorted by byte
    size_t next_ = 0;
    uint64_t count_ = 0;       // bytes the sender sent so far
    uint64_t drop_until_ = 0;  // bytes numbered below this are lost
    uint64_t dropped_ = 0;
};

}  // namespace nullmodem
