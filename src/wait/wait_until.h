#pragma once
// The one shape of the program's unbounded waits: wait until a condition holds, unless one of
// the things the wait watches ends it first. Each wait states only its condition and watches.
#include <cstdint>
#include <functional>
#include <utility>

#include "wait/stall_guard.h"

namespace orva {

struct RunContext;

// Ticks between the looks of a wait whose every way out wakes it (data, ring space, a key, a
// line or modem change): only the stall guard needs a look, and each pass waits no longer than
// the guard's minute has left, so the minute is kept to the tick.
inline constexpr uint32_t kWokenWaitTicks = kStallTicks;

struct WaitWatches {
    bool carrier = false;     // the carrier (DCD) going away ends the wait
    bool peer_break = false;  // a break from the peer ends it
    bool esc = true;          // the ESC key ends it (any other key is dropped)
    // Shows progress: a minute of ticks without a change ends the wait (the stall guard). A
    // counter that never changes bounds the wait to a minute in all.
    std::function<uint64_t()> progress;
    // Runs once per pass before the checks, for a status shown while the wait lasts.
    std::function<void()> each_pass;
    // Ticks between passes when no news comes: more than one only for a wait whose every way
    // out is news that wakes it (data, a key, a line or modem change) or the stall guard. A
    // pass never outlasts what the guard has left.
    uint32_t ticks_per_pass = 1;

    WaitWatches& on_carrier() {
        carrier = true;
        return *this;
    }
    WaitWatches& on_break() {
        peer_break = true;
        return *this;
    }
    WaitWatches& stalls_without(std::function<uint64_t()> counter) {
        progress = std::move(counter);
        return *this;
    }
    WaitWatches& passing_every(uint32_t ticks) {
        ticks_per_pass = ticks;
        return *this;
    }
    WaitWatches& showing(std::function<void()> action) {
        each_pass = std::move(action);
        return *this;
    }
};

enum class WaitResult { done, no_carrier, peer_break, esc, stalled };

// Checks, in this order on every pass: the condition, then each_pass, the carrier, a break,
// ESC and the stall guard; between passes it blocks in idle_wait.
WaitResult wait_until(RunContext& ctx, const std::function<bool()>& done,
                      const WaitWatches& watches);

// The code a wait's way out ends the run with: no carrier 5, break 42, ESC 43, a stall 8.
int end_code_for(WaitResult result);

// Ends the run for any way out but done; returns on done.
void end_unless_done(RunContext& ctx, WaitResult result);

}  // namespace orva
