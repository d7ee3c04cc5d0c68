#pragma once
// One direction of the cable: what one end sends, on its way to the other end, paced at the
// line rate, with that direction's faults.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_faults.h"
#include "end.h"
#include "line_queue.h"
#include "options.h"
#include "pacer.h"

namespace nullmodem {

class Direction {
  public:
    Direction(const Config& config, int from_end);

    // Data bytes it can take now. Kept small when paced, so that a sender's data waits in its
    // own buffers rather than piling up here.
    size_t room() const;
    void accept(const uint8_t* data, size_t n) { faults_.pass(data, n, queue_); }
    void accept_break();
    void purge() { queue_.clear(); }

    uint64_t bytes_sent() const { return faults_.bytes_sent(); }
    uint64_t bytes_delivered() const { return delivered_; }

    // Moves into `to` what the line has carried by `now`, but no more than up to delivered byte
    // `stop_at`. `link_up` is when both ends were first open (kNever: not yet).
    void deliver(End& to, Nanos now, Nanos link_up, uint64_t stop_at);
    // When deliver() should run again; kNever when it has nothing to do.
    Nanos next_wake(Nanos now, Nanos link_up) const;

  private:
    bool stalled(Nanos now, Nanos link_up) const;

    ByteFaults faults_;
    std::vector<Period> stalls_;
    LineQueue queue_;
    size_t capacity_;
    Pacer pacer_;
    uint64_t delivered_ = 0;
    bool waiting_for_receiver_ = false;
};

}  // namespace nullmodem
