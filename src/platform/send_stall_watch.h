#pragma once
// Tells a server that is slow from one that takes none of our bytes at all.
//
// A full socket starts the wait; a send it takes ends it. While it lasts, a server that took
// some of what the socket held (its unsent count fell) is slow, not gone, and the wait starts
// again. A wait that reaches the limit means the server is gone. The device keeps the socket
// and the timer: this says what to do with them.
#include <chrono>

namespace orva {

class SendStallWatch {
  public:
    using Clock = std::chrono::steady_clock;

    struct Step {
        enum class Kind {
            kNothing,
            kArm,     // arm the timer for `after`
            kDisarm,  // the wait is over: the timer is not needed
            kLost,    // the server took nothing for the whole limit
        };
        Kind kind = Kind::kNothing;
        Clock::duration after{};
    };

    explicit SendStallWatch(Clock::duration limit) : limit_(limit) {}

    // Bytes wait for the server: the socket refused more.
    bool blocked() const { return blocked_; }
    // The socket took a send.
    Step sent();
    // The socket refused a send at `now`, holding `unsent` bytes; a wait under way goes on.
    Step refused(Clock::time_point now, int unsent);
    // The timer fired, or a wait looks again: the socket holds `unsent` bytes at `now`.
    Step check(Clock::time_point now, int unsent);

  private:
    Step arm(Clock::duration after) const { return {Step::Kind::kArm, after}; }

    const Clock::duration limit_;
    // Since when bytes have waited, and what the socket then held.
    bool blocked_ = false;
    Clock::time_point since_{};
    int unsent_ = 0;
};

}  // namespace orva
