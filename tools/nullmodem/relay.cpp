#include "relay.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "log.h"
#include "pty_end.h"
#include "rfc2217_end.h"

namespace nullmodem {

namespace {
char label(int end) {
    return end == 0 ? 'a' : 'b';
}

std::unique_ptr<End> make_end(const Config& config, int index) {
    const EndSpec& spec = config.ends[index];
    if (spec.kind == EndKind::kPty)
        return std::make_unique<PtyEnd>(label(index), config.format, config.unpaced);
    return std::make_unique<Rfc2217End>(label(index), spec.port, config.format, config.unpaced);
}

bool within(Nanos now, Nanos origin, const Period& p) {
    Nanos from = origin + seconds_to_nanos(p.start);
    return now >= from && now < from + seconds_to_nanos(p.duration);
}
}  // namespace

void Relay::Sink::purge(uint8_t which) {
    if (which & 1) relay_.directions_[1 - end_]->purge();
    if (which & 2) relay_.directions_[end_]->purge();
}

Relay::Relay(const Config& config) : config_(config), sinks_{Sink(*this, 0), Sink(*this, 1)} {
    for (int i = 0; i < 2; ++i) {
        ends_[i] = make_end(config, i);
        directions_[i] = std::make_unique<Direction>(config, i);
    }
}

bool Relay::in_session(int end) const {
    return session_ && ends_[end]->is_open() && ends_[end]->connections() == member_[end];
}

size_t Relay::room(int end) const {
    // Nothing is taken from an end while its last program's bytes are still crossing: what is
    // there now is a newcomer's, which waits until they have.
    return closing_[end] ? 0 : directions_[end]->room();
}

void Relay::update_closing(Nanos now) {
    for (int e = 0; e < 2; ++e) {
        const bool present = in_session(e);
        if (present) {
            rts_[e] = ends_[e]->rts();
            dtr_[e] = ends_[e]->dtr();
        } else if (was_in_session_[e] && !directions_[e]->empty() && in_session(1 - e)) {
            // Its end stays up, lines and all, until its bytes have crossed at the line rate.
            closing_[e] = true;
            closing_until_[e] = ends_[e]->closed_at(now) + kClosingWait;
            note("%c: closed; what it sent is still crossing the line", label(e));
        }
        was_in_session_[e] = present;
        if (closing_[e] &&
            (directions_[e]->empty() || !in_session(1 - e) || now >= closing_until_[e])) {
            closing_[e] = false;
            note("%c: closed", label(e));
        }
    }
}

bool Relay::update_session(Nanos now) {
    if (!session_) {
        if (!ends_[0]->is_open() || !ends_[1]->is_open()) return true;
        session_ = true;
        ++sessions_;
        link_up_ = now;
        for (int e = 0; e < 2; ++e) {
            member_[e] = ends_[e]->connections();
            carrier_dropped_[e] = false;
            directions_[e]->new_session();
        }
        note("session %d begins", sessions_);
        return true;
    }
    if (in_session(0) || in_session(1)) return true;
    session_ = false;
    link_up_ = kNever;
    note("session %d is over", sessions_);
    return !config_.once;
}

void Relay::pins(int end, bool& rts, bool& dtr) const {
    const End& e = *ends_[end];
    if (closing_[end]) {
        rts = rts_[end];
        dtr = dtr_[end];
        return;
    }
    if (session_ ? in_session(end) : e.is_open()) {
        rts = e.rts();
        dtr = e.dtr();
        return;
    }
    // Between sessions an end without a program is a powered PC's idle port; during a session
    // an end whose program has gone (and any newcomer there) stays dark until it is over.
    rts = dtr = !session_;
}

Delivery Relay::delivery(int direction) const {
    if (!line_up(direction) || !in_session(1 - direction)) return Delivery::kLost;
    return directions_[direction]->format() == ends_[1 - direction]->format() ? Delivery::kClean
                                                                              : Delivery::kGarbled;
}

void Relay::drop_carrier(int end, const char* why) {
    if (carrier_dropped_[end]) return;
    carrier_dropped_[end] = true;
    note("%c: carrier dropped (%s)", label(end), why);
    ends_[end]->hang_up();
}

void Relay::apply_carrier_faults(Nanos now) {
    if (!session_) return;
    for (int e = 0; e < 2; ++e) {
        const EndFaults& f = config_.end[e];
        if (f.carrier_drop_sent && directions_[e]->bytes_sent() >= *f.carrier_drop_sent)
            drop_carrier(e, "bytes sent");
        if (f.carrier_drop_received &&
            directions_[1 - e]->bytes_delivered() >= *f.carrier_drop_received)
            drop_carrier(e, "bytes received");
        if (f.carrier_drop_time && link_up_ != kNever &&
            now >= link_up_ + seconds_to_nanos(*f.carrier_drop_time))
            drop_carrier(e, "time");
    }
}

bool Relay::cts_held(int end, Nanos now) const {
    if (link_up_ == kNever) return false;
    for (const Period& p : config_.end[end].cts_holds)
        if (within(now, link_up_, p)) return true;
    return false;
}

void Relay::update_modem_lines(Nanos now) {
    for (int e = 0; e < 2; ++e) {
        bool rts = false, dtr = false;
        // A newcomer at an end vacated mid-session is not wired to that session's far end.
        if (!session_ || in_session(e)) pins(1 - e, rts, dtr);
        uint8_t lines = 0;
        if (rts && !cts_held(e, now)) lines |= kSeesCts;
        if (dtr) lines |= kSeesDsr;
        if (dtr && !carrier_dropped_[e]) lines |= kSeesDcd;
        ends_[e]->set_modem_state(lines);
    }
}

Nanos Relay::next_timed_event(Nanos now) const {
    if (link_up_ == kNever) return kNever;
    Nanos next = kNever;
    auto consider = [&](Nanos t) {
        if (t > now) next = std::min(next, t);
    };
    for (int e = 0; e < 2; ++e) {
        const EndFaults& f = config_.end[e];
        if (f.carrier_drop_time) consider(link_up_ + seconds_to_nanos(*f.carrier_drop_time));
        for (const Period& p : f.cts_holds) {
            consider(link_up_ + seconds_to_nanos(p.start));
            consider(link_up_ + seconds_to_nanos(p.start + p.duration));
        }
    }
    return next;
}

// A carrier drop counted in received bytes happens right after that byte, before the next.
uint64_t Relay::delivery_stop(int direction) const {
    int receiver = 1 - direction;
    const auto& n = config_.end[receiver].carrier_drop_received;
    if (!n || carrier_dropped_[receiver]) return UINT64_MAX;
    return *n;
}

int Relay::run(int stop_fd) {
    for (int i = 0; i < 2; ++i) {
        std::string error;
        if (!ends_[i]->setup(error)) {
            complain("end %c: %s", label(i), error.c_str());
            return 1;
        }
    }
    std::printf("READY a=%s b=%s\n", ends_[0]->name().c_str(), ends_[1]->name().c_str());
    std::fflush(stdout);

    const Nanos deadline =
        config_.timeout > 0 ? mono_now() + seconds_to_nanos(config_.timeout) : kNever;
    std::vector<pollfd> fds;
    for (;;) {
        Nanos now = mono_now();
        if (now >= deadline) {
            complain("timeout after %g s", config_.timeout);
            return 3;
        }
        Nanos wake = deadline;
        for (auto& end : ends_) wake = std::min(wake, end->check(now));
        update_closing(now);
        if (!update_session(now)) return 0;
        apply_carrier_faults(now);
        // A closing end's bytes keep the rate and format they were sent with.
        for (int d = 0; d < 2; ++d)
            if (!closing_[d]) directions_[d]->set_format(ends_[d]->format());
        update_modem_lines(now);
        for (int d = 0; d < 2; ++d) {
            directions_[d]->deliver(*ends_[1 - d], delivery(d), now, link_up_, delivery_stop(d));
            apply_carrier_faults(now);
        }
        // A delivery may have found a program gone, or a closing end's last byte delivered.
        update_closing(now);
        if (!update_session(now)) return 0;
        update_modem_lines(now);

        fds.clear();
        fds.push_back({stop_fd, POLLIN, 0});
        for (int e = 0; e < 2; ++e) {
            ends_[e]->set_input_lost(delivery(e) == Delivery::kLost);
            ends_[e]->add_poll_fds(fds, !closing_[e] && directions_[e]->wants_more());
        }
        for (auto& dir : directions_) wake = std::min(wake, dir->next_wake(now, link_up_));
        wake = std::min(wake, next_timed_event(now));
        for (int e = 0; e < 2; ++e)
            if (ends_[e]->holds_input() && room(e) > 0) wake = now;
        timespec ts{};
        timespec* timeout = nullptr;  // nothing timed: sleep until a descriptor wakes us
        if (wake != kNever) {
            Nanos wait = std::max<Nanos>(0, wake - now);
            ts = {static_cast<time_t>(wait / kNanosPerSecond),
                  static_cast<long>(wait % kNanosPerSecond)};
            timeout = &ts;
        }
        int ready = ppoll(fds.data(), fds.size(), timeout, nullptr);
        if (ready < 0 && errno != EINTR) {
            complain("poll failed");
            return 1;
        }
        if (ready < 0) continue;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(stop_fd, &info, sizeof info) > 0)
                note("signal %u: stopping", static_cast<unsigned>(info.ssi_signo));
            return 0;
        }
        for (int e = 0; e < 2; ++e) ends_[e]->service(fds, sinks_[e]);
    }
}

}  // namespace nullmodem
