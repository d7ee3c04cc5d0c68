#include "direction.h"

#include <algorithm>

#include "log.h"
#include "platform/telnet_codec.h"

namespace nullmodem {
namespace {
// Room kept back for the NUL of a break that arrives when the data has filled the queue.
constexpr size_t kSlack = 16;

// Paced, the receiver is given what the line has carried at most this often, all of it in one
// hand-over: a program blocked in read() then wakes a thousand times a second at most, whatever
// the rate, and no byte is held back much longer than this after its time.
constexpr Nanos kHandOverInterval = 1'000'000;

// About 20 ms of line time when paced: enough to keep the line busy between two passes of the
// relay, too little to hide a stalled receiver from the sender.
size_t queue_capacity(const LineFormat& format, bool unpaced) {
    if (unpaced) return 1 << 18;
    size_t chars_per_second = format.rate / format.bits_per_char();
    return std::max<size_t>(64, chars_per_second / 50);
}

// The queue is made once; a client that raises the rate later gets up to this much.
size_t queue_size(const Config& config) {
    return std::max<size_t>(queue_capacity(config.format, config.unpaced), 1 << 14) + kSlack;
}
}  // namespace

Direction::Direction(const Config& config, int from_end)
    : fault_options_(config.direction[from_end]),
      unpaced_(config.unpaced),
      format_(config.format),
      faults_(fault_options_),
      stalls_(fault_options_.stalls),
      queue_(queue_size(config)),
      capacity_(queue_capacity(config.format, config.unpaced)),
      pacer_(config.format, config.unpaced) {}

void Direction::set_format(const LineFormat& format) {
    if (format == format_) return;
    format_ = format;
    pacer_.set_format(format);
    capacity_ = std::min(queue_capacity(format, unpaced_), queue_.capacity() - kSlack);
}

void Direction::new_session() {
    faults_ = ByteFaults(fault_options_);
    queue_.clear();
    delivered_ = 0;
    waiting_for_receiver_ = false;
}

size_t Direction::room() const {
    size_t used = queue_.size();
    return used >= capacity_ ? 0 : capacity_ - used;
}

bool Direction::wants_more() const {
    if (unpaced_) return room() > 0;
    return queue_.size() <= capacity_ / 2;
}

void Direction::accept(const uint8_t* data, size_t n, Nanos now) {
    if (queue_.empty()) pacer_.idle(now);
    faults_.pass(data, n, queue_);
}

void Direction::accept_break(Nanos now) {
    if (queue_.room() == 0) return;
    if (queue_.empty()) pacer_.idle(now);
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

size_t Direction::hand_over(End& to, Delivery how, std::span<const uint8_t> run, size_t n,
                            uint8_t bits) {
    if (how == Delivery::kClean) return to.receive(run.data(), n, bits);
    // Garbled: each byte needs its own framing mark. A break stays a break at any rate.
    size_t taken = 0;
    for (; taken < n; ++taken) {
        if (taken > 0 && !to.can_receive()) break;
        uint8_t byte_bits = taken == 0 ? bits : 0;
        uint8_t byte = run[taken];
        if (!(byte_bits & orva::telnet::kLinestateBreak)) {
            byte = garbled(byte);
            byte_bits |= orva::telnet::kLinestateFraming;
        }
        if (to.receive(&byte, 1, byte_bits) == 0) break;
    }
    return taken;
}

void Direction::deliver(End& to, Delivery how, Nanos now, Nanos link_up, uint64_t stop_at) {
    waiting_for_receiver_ = false;
    if (how == Delivery::kLost) {
        // Nobody takes it: dropped as it comes. Pacing it would keep a sender's unsent tail,
        // and the close behind it, waiting in the socket long after the program has gone.
        queue_.clear();
        pacer_.idle(now);
        return;
    }
    if (queue_.empty() || stalled(now, link_up)) {
        pacer_.idle(now);
        return;
    }
    if (!unpaced_ && now < handed_out_at_ + kHandOverInterval) return;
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
        size_t taken = hand_over(to, how, run, n, bits);
        if (taken > 0) handed_out_at_ = now;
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
    Nanos ready = pacer_.next_ready();
    if (!unpaced_) ready = std::max(ready, handed_out_at_ + kHandOverInterval);
    return std::min(wake, ready);
}

}  // namespace nullmodem
