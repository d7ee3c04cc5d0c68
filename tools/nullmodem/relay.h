#pragma once
// The cable itself: two ends, a direction each way, the crossed modem lines and the time faults,
// driven by one poll loop. It models two powered PCs: a session is the time during which the
// same two programs are attached, one at each end.
#include <memory>

#include "direction.h"
#include "end.h"
#include "options.h"

namespace nullmodem {

class Relay {
  public:
    explicit Relay(const Config& config);
    // Sets up both ends, prints the READY line and relays session after session until a signal
    // arrives on `stop_fd` (0), the first session is over with --once (0) or the timeout (3).
    // 1 when an end cannot be set up.
    int run(int stop_fd);

  private:
    class Sink : public EndSink {
      public:
        Sink(Relay& relay, int end) : relay_(relay), end_(end) {}
        size_t room() override { return relay_.room(end_); }
        void data(const uint8_t* bytes, size_t n) override {
            relay_.directions_[end_]->accept(bytes, n, mono_now());
        }
        void line_break() override { relay_.directions_[end_]->accept_break(mono_now()); }
        void purge(uint8_t which) override;

      private:
        Relay& relay_;
        int end_;
    };

    // True while end e's program is the one that was there when the session began.
    bool in_session(int end) const;
    // The session's program at end e is there, or has closed and what it sent is still on its
    // way: its line is up until that has crossed.
    bool line_up(int end) const { return in_session(end) || closing_[end]; }
    // Notices a program that has closed with bytes still on the line, and the end of that.
    void update_closing(Nanos now);
    // What the cable can take from end e now.
    size_t room(int end) const;
    // Starts or ends a session as the programs come and go; false once --once is done.
    bool update_session(Nanos now);
    // RTS and DTR as the port of end e drives them.
    void pins(int end, bool& rts, bool& dtr) const;
    Delivery delivery(int direction) const;
    void apply_carrier_faults(Nanos now);
    void drop_carrier(int end, const char* why);
    void update_modem_lines(Nanos now);
    bool cts_held(int end, Nanos now) const;
    Nanos next_timed_event(Nanos now) const;
    uint64_t delivery_stop(int direction) const;

    const Config& config_;
    std::unique_ptr<End> ends_[2];
    std::unique_ptr<Direction> directions_[2];  // [i] carries what end i sends
    Sink sinks_[2];
    bool session_ = false;
    uint64_t member_[2] = {0, 0};  // the connection numbers of the session's two programs
    int sessions_ = 0;             // sessions begun
    Nanos link_up_ = kNever;       // when the session began
    bool carrier_dropped_[2] = {false, false};
    bool was_in_session_[2] = {false, false};
    bool closing_[2] = {false, false};
    Nanos closing_until_[2] = {kNever, kNever};
    bool rts_[2] = {false, false};  // the pins of an end as its program last drove them
    bool dtr_[2] = {false, false};
};

}  // namespace nullmodem
