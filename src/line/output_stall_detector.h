#pragma once
// Watches the output the device still holds short of the line once the transmit ring is out
// (a driver's queue, a UART's FIFO, a socket's send buffer). The system tells no one when that
// empties, so it is looked at on a timer: every 10 ms while the count moves, so that a drain
// wait ends within a few milliseconds, and less and less often (up to 160 ms) while it stalls,
// as on a line held by its handshake.
//
// The engine's lock guards it.
#include <cstddef>
#include <cstdint>

namespace orva {

class OutputStallDetector {
  public:
    static constexpr int kMovingLookMs = 10;
    static constexpr int kStalledLookMs = 160;

    // `queued`: the count the port shows already, from an engine before this one.
    explicit OutputStallDetector(uint32_t queued = 0) : last_(queued) {}

    // One look: what the device holds (0 when it holds nothing, or was not asked). True when the
    // queue has just emptied: a drain wait may be over.
    bool look(size_t queued);
    // The device holds output: it is looked at again after look_again_ms().
    bool busy() const { return busy_; }
    int look_again_ms() const { return look_ms_; }
    // The count of the last look.
    uint32_t queued() const { return last_; }

  private:
    bool busy_ = false;
    int look_ms_ = kMovingLookMs;
    uint32_t last_ = 0;
};

}  // namespace orva
