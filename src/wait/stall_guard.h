#pragma once
// A bound for the waits that would otherwise wait for ever: a wait that sees no byte move for
// 60 s worth of ticks gives up (the caller ends the run with code 8, "Timed out"). Measured in
// ticks, so a raised tick rate (ORVA_TICK_SCALE) shortens it like every other time-out.
#include <cstdint>
#include <optional>

#include "platform/tick_clock.h"

namespace orva {

struct Link;

// 60 s at 1193182 / 65536 ticks per second.
constexpr uint32_t kStallTicks = 1092;
class StallGuard {
  public:
    explicit StallGuard(TickClock& clock, uint32_t limit = kStallTicks)
        : clock_(clock), limit_(limit), last_progress_(clock.now()) {}

    // Something moved: the 60 s start again.
    void progress() { last_progress_ = clock_.now(); }
    // Nothing has moved since `tick` (no later than now): the 60 s run from then, so a wait
    // that follows another one does not start its minute afresh.
    void quiet_since(uint32_t tick) {
        if (static_cast<int32_t>(clock_.now() - tick) >= 0) last_progress_ = tick;
    }
    // Counts as progress whenever `counter` differs from the value seen last time (a ring count,
    // bytes sent), so a wait needs only pass what it watches. `moved_at`, when known, is when
    // the engine moved the bytes behind the change: the 60 s run from then, however long after
    // it the wait looked. A change with no such date (or an older one) counts from now.
    void watch(uint64_t counter, std::optional<uint32_t> moved_at = std::nullopt) {
        if (counter == last_counter_) return;
        // The first look only learns the value: the limit runs from the guard's start.
        const bool first = last_counter_ == UINT64_MAX;
        last_counter_ = counter;
        if (first) return;
        const uint32_t now = clock_.now();
        if (moved_at && static_cast<int32_t>(*moved_at - last_progress_) >= 0 &&
            static_cast<int32_t>(now - *moved_at) >= 0)
            last_progress_ = *moved_at;
        else
            last_progress_ = now;
    }
    // No progress for the whole limit. Tick arithmetic is unsigned, so a wrap does no harm.
    bool stalled() { return ticks_left() == 0; }
    // Ticks until stalled() turns true, if nothing moves meanwhile; 0 once it has.
    uint32_t ticks_left() {
        const uint32_t since = clock_.now() - last_progress_;
        return since >= limit_ ? 0 : limit_ - since;
    }

  private:
    TickClock& clock_;
    uint32_t limit_;
    uint32_t last_progress_;
    uint64_t last_counter_ = UINT64_MAX;
};

// Takes a waiting key, if any, and says whether it was ESC. Other keys are dropped, so a stray
// key never blocks a later ESC.
bool esc_pressed(const Link& link);

}  // namespace orva
