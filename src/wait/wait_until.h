#pragma once
// The one shape of the program's unbounded waits: wait until a condition holds, unless one of
// the things the wait watches ends it first. Each wait states only its condition and watches.
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "wait/stall_guard.h"

namespace orva {

struct Link;
struct SerialPort;

// Ticks between the looks of a wait whose every way out wakes it (data, ring space, a key, a
// line or modem change): only the stall guard needs a look, and each pass waits no longer than
// the guard's minute has left. Bytes below the wake level do not end a pass, so such a wait
// watches a count the engine dates (stalls_without_input/output): the minute is kept to the
// tick from the last byte, not from the end of the pass that found it.
inline constexpr uint32_t kWokenWaitTicks = kStallTicks;

struct WaitWatches {
    bool carrier = false;     // the carrier (DCD) going away ends the wait
    bool peer_break = false;  // a break from the peer ends it
    bool esc = true;          // the ESC key ends it (any other key is dropped)
    // Shows progress: a minute of ticks without a change ends the wait (the stall guard). A
    // counter that never changes bounds the wait to a minute in all.
    std::function<uint64_t()> progress;
    // When the bytes behind a change of `progress` moved, as the engine dated them: a wait that
    // bytes below its wake level do not wake still keeps its minute from the last of them.
    std::function<std::optional<uint32_t>()> moved_at;
    // The minute runs from this tick rather than from the wait's start (nothing moved since).
    std::optional<uint32_t> quiet_since;
    // The guard's bound, for a wait that has less than a minute to make sense in.
    uint32_t stall_limit = kStallTicks;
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
    // The receive ring's count, dated by the engine: bytes coming in are progress.
    WaitWatches& stalls_without_input(const SerialPort& port);
    // The transmit ring's room, dated by the engine: bytes leaving it are progress.
    WaitWatches& stalls_without_output(const SerialPort& port);
    WaitWatches& stalling_after(uint32_t ticks) {
        stall_limit = ticks;
        return *this;
    }
    WaitWatches& counting_from(std::optional<uint32_t> tick) {
        quiet_since = tick;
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
WaitResult wait_until(const Link& link, const std::function<bool()>& done,
                      const WaitWatches& watches);

// The tick of the last byte that moved either way on the port, if the engine dates its moves.
std::optional<uint32_t> last_move_tick(const Link& link);

// The code a wait's way out ends the run with: no carrier 5, break 42, ESC 43, a stall 8.
int end_code_for(WaitResult result);

// Ends the run for any way out but done; returns on done.
void end_unless_done(WaitResult result);

}  // namespace orva
