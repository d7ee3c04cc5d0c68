#include "platform/send_stall_watch.h"

namespace orva {

SendStallWatch::Step SendStallWatch::sent() {
    if (!blocked_) return {};
    blocked_ = false;
    return {Step::Kind::kDisarm, {}};
}

SendStallWatch::Step SendStallWatch::refused(Clock::time_point now, int unsent) {
    if (blocked_) return {};
    blocked_ = true;
    since_ = now;
    unsent_ = unsent;
    return arm(limit_);
}

SendStallWatch::Step SendStallWatch::check(Clock::time_point now, int unsent) {
    if (!blocked_) return {};
    if (unsent < unsent_) {
        // The server took some of what the socket held: it is slow, not gone.
        unsent_ = unsent;
        since_ = now;
        return arm(limit_);
    }
    if (now - since_ < limit_) return arm(since_ + limit_ - now);
    return {Step::Kind::kLost, {}};
}

}  // namespace orva
