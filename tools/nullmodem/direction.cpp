#include "direction.h"

#include <algorithm>

#include "log.h"
#include "platform/telnet_codec.h"

namespace nullmodem {
namespace {
// Room kept back for the NUL of a break that arrives when the data has filled the queue.
constexpr size_t kSlack = 16;

// About 20 ms of line time when paced: enough to keep the line busy between two passes of the
// relay, too little to hide a stalled receiver from the sender.
size_t queue_capacity(const Config& config) {
    if (config.unpaced) return 1 << 18;
    size_t chars_per_second = config.format.rate / config.format.bits_per_char();
    return std::max<size_t>(64, chars_per_second / 50);
}
}  // namespace

Direction::Direction(const Config& config, int from_end)
    : faults_(config.direction[from_end]),
      stalls_(config.direction[from_end].stalls),
      queue_(queue_capacity(config) + kSlack),
      capacity_(queue_capacity(config)),
      pacer_(config.format, config.unpaced) {}

size_t Direction::room() const {
    size_t used = queue_.size();
    return used >= capacity_ ? 0 : capacity_ - used;
}

void Direction::accept_break() {
    if (queue_.room() == 0) return;
    queue_.push_marked(0, orva::telnet::kLinestateBreak);
}

bool Direction::stalled(Nanos now, Nanos link_up) const {
    if (link_up == kNever) return false;
    for (const Period& p : stalls_) {
        Nanos from = link_up + seconds_to_nanos(p.start);
        if (now >= from && now < from + seconds_to_nanos(p.duration)) return true;
    }
    return false;
}

void Direction::deliver(End& to, Nanos now, Nanos link_up, uint64_t stop_at) {
    waiting_for_receiver_ = false;
    if (queue_.empty() || stalled(now, link_up)) {
        pacer_.idle(now);
        return;
    }
    size_t available = pacer_.available(now);
    while (available > 0 && !queue_.empty() && delivered_ < stop_at) {
        if (!to.can_receive()) {
            waiting_for_receiver_ = true;
            return;
        }
        uint8_t bits = 0;
        std::span<const uint8_t> run = queue_.front_run(bits);
        size_t n =
            std::min({run.size(), available,
                      static_cast<size_t>(std::min<uint64_t>(stop_at - delivered_, SIZE_MAX))});
        size_t taken = to.receive(run.data(), n, bits);
        queue_.pop(taken);
        pacer_.consume(taken);
        available -= taken;
        delivered_ += taken;
        if (taken < n) {
            waiting_for_receiver_ = true;
            return;
        }
    }
}

Nanos Direction::next_wake(Nanos now, Nanos link_up) const {
    Nanos wake = kNever;
    if (link_up != kNever) {
        for (const Period& p : stalls_) {
            Nanos from = link_up + seconds_to_nanos(p.start);
            Nanos until = from + seconds_to_nanos(p.duration);
            if (from > now) wake = std::min(wake, from);
            if (until > now) wake = std::min(wake, until);
        }
    }
    // A receiver that is backed up wakes the relay through its descriptor.
    if (queue_.empty() || waiting_for_receiver_) return wake;
    if (stalled(now, link_up)) return wake;
    return std::min(wake, pacer_.next_ready());
}

}  // namespace nullmodem
