#pragma once
// One direction of the cable: what one end sends, on its way to the other end, paced at the
// sending end's rate and format, with that direction's faults.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_faults.h"
#include "end.h"
#include "line_queue.h"
#include "options.h"
#include "pacer.h"

namespace nullmodem {

// What becomes of the bytes that reach the far end of a direction.
enum class Delivery {
    kLost,     // nobody takes them: the far port is not in a session with the sender
    kClean,    // both ports have the same rate and format
    kGarbled,  // they differ: each byte arrives changed, with a framing error
};

// A byte as a port set to another rate or format reads it. A real UART gives something that
// depends on the bit timing; the cable keeps it simple and repeatable: every bit inverted.
inline uint8_t garbled(uint8_t byte) {
    return static_cast<uint8_t>(~byte);
}

class Direction {
  public:
    Direction(const Config& config, int from_end);

    // The sending end's rate and format, which pace the line from now on.
    void set_format(const LineFormat& format);
    // A new session: the byte counts of the faults start again, and nothing of the last one
    // is still on its way.
    void new_session();

    // Data bytes it can take now. Kept small when paced, so that a sender's data waits in its
    // own buffers rather than piling up here.
    size_t room() const;
    // Worth reading the sender for: paced, once at most half the queue is still to go, so that
    // a sender that keeps it full is read a few times a queue rather than at every hand-over.
    bool wants_more() const;
    // What the sender sent at `now`; a line that had nothing to carry starts carrying it then.
    void accept(const uint8_t* data, size_t n, Nanos now);
    void accept_break(Nanos now);
    void purge() { queue_.clear(); }
    // Nothing is on its way.
    bool empty() const { return queue_.empty(); }
    // The rate and format that pace it.
    const LineFormat& format() const { return format_; }

    uint64_t bytes_sent() const { return faults_.bytes_sent(); }
    uint64_t bytes_delivered() const { return delivered_; }

    // Moves into `to` what the line has carried by `now`, but no more than up to delivered byte
    // `stop_at`. `link_up` is when both ends were first open (kNever: not yet).
    void deliver(End& to, Delivery how, Nanos now, Nanos link_up, uint64_t stop_at);
    // When deliver() should run again; kNever when it has nothing to do.
    Nanos next_wake(Nanos now, Nanos link_up) const;

  private:
    bool stalled(Nanos now, Nanos link_up) const;
    // Hands `to` up to n bytes of `run` changed as `how` says; returns how many it took.
    size_t hand_over(End& to, Delivery how, std::span<const uint8_t> run, size_t n, uint8_t bits);

    const DirectionFaults& fault_options_;
    bool unpaced_;
    LineFormat format_;
    ByteFaults faults_;
    std::vector<Period> stalls_;
    LineQueue queue_;
    size_t capacity_;
    Pacer pacer_;
    uint64_t delivered_ = 0;
    bool waiting_for_receiver_ = false;
    Nanos handed_out_at_ = 0;  // when the receiver was last given bytes
};

}  // namespace nullmodem
