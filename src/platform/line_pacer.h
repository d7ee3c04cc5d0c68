#pragma once
// Keeps what a network port hands to its socket a little ahead of the far end's line.
//
// A terminal server reads its socket only as fast as its UART sends, so bytes handed over
// faster than the line's rate wait in the TCP buffers between us (often 128 KiB, seconds of
// line time), and a purge, a break or an abort's reason sent after them waits as long. The
// pacer lets through what keeps the line busy for a short lead and says when to write again.
#include <chrono>
#include <cstddef>

namespace orva {

class LinePacer {
  public:
    using Clock = std::chrono::steady_clock;

    // What the line may have of ours queued ahead of it, and how low that may fall before
    // more is handed over: one write per (lead - low) of line time, each a system call and a
    // wake-up, and the writer may come back up to `low` late before the line runs dry.
    static constexpr std::chrono::milliseconds kLead{90};
    static constexpr std::chrono::milliseconds kLow{20};
    // The lead in bytes is never less than this, so that a slow line still takes whole runs.
    static constexpr size_t kMinLeadBytes = 16;

    // Characters per second that the line carries; 0 or less leaves the port unpaced.
    void set_rate(double chars_per_second);
    bool paced() const { return cps_ > 0; }

    // How many bytes may be handed over now: none while the line has more than the low mark
    // of ours ahead of it, otherwise up to the lead. Unpaced: no limit.
    size_t allowance(Clock::time_point now) const;
    // `n` bytes were handed over at `now`.
    void handed(size_t n, Clock::time_point now);
    // Milliseconds (at least 1) until allowance() gives bytes again; 0 when it does now.
    int retry_ms(Clock::time_point now) const;
    // Bytes handed over that the line cannot have sent yet at its rate (0 unpaced).
    size_t ahead(Clock::time_point now) const;
    // The far end dropped what it held (an output purge): nothing of ours is ahead of it.
    void discard(Clock::time_point now);

    // A device's write through the pacer: how many of `n` bytes go now. Remembers whether the
    // pacer held some back, so that the engine tries again on the pacer's time.
    size_t allow(size_t n, Clock::time_point now);
    // `sent` of the `allowed` bytes were taken at `now`; fewer means the output is full.
    void took(size_t sent, size_t allowed, Clock::time_point now);
    // The output took nothing (a full socket): its write handle shows when it takes more.
    void output_full() { held_back_ = false; }
    // When the engine tries to write again: after the pacer's time; at once (0) when the pacer
    // held bytes back and their time has come; -1 when only the write handle can tell.
    int write_retry_ms(Clock::time_point now) const;

  private:
    double backlog_bytes(Clock::time_point now) const;

    double cps_ = 0;
    double lead_bytes_ = 0;
    double low_bytes_ = 0;
    // When the line has sent everything handed over so far, at its rate.
    Clock::time_point busy_until_{};
    bool held_back_ = false;  // the last write stopped at the pacer, not at a full output
};

}  // namespace orva
