// The abort exchange: the aborting side puts a break on the line and answers REASON_REQUEST
// with its code; the side that saw the break asks for that code and ends with it.
//
// A device that cannot carry a break (raw TCP) skips the break itself; the reason wait still
// runs, so a peer that aborts on its own (time-out, carrier) and asks is still answered.
#include "protocol/break_exchange.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/link.h"
#include "core/reporter.h"
#include "core/run_ending.h"
#include "line/serial_port.h"
#include "platform/keyboard.h"
#include "platform/tick_clock.h"
#include "protocol/wire.h"
#include "wait/idle_wait.h"
#include "wait/stall_guard.h"
#include "wait/wait_byte.h"
#include "wait/wait_until.h"

namespace orva {

namespace {

constexpr uint32_t kPauseBeforeBreak = 18;
constexpr int kReasonRequestTries = 21;
constexpr uint32_t kReasonTryTicks = 18;         // one second
constexpr uint32_t kQuietAfterRequestTicks = 2;  // at least one tick period

// How long the asking side waits for the reason after its request.
constexpr uint32_t kReasonAnswerTicks = 72;

enum class CtsResult { high, esc, stalled, line_quiet };

// The break must not sit behind a held transmitter. LOW is shown once per pass; a pass ends at
// a status change or the next tick, so the screen is not flooded.
CtsResult wait_for_cts(const Link& link) {
    SerialPort& port = *link.port;
    const uint32_t start = link.clock.now();
    // The minute runs from the last byte that moved, not from here: a run that ends on a stall
    // or a CTS hold has already waited it, and does not wait it again for the break.
    const WaitResult result = wait_until(
        link, [&] { return has(port.modem_status, ModemLines::cts); },
        WaitWatches()
            .stalls_without([] { return uint64_t{0}; })
            .counting_from(last_move_tick(link))
            .showing([&] { say(link.report, "\rLOW "); }));
    if (result == WaitResult::esc) return CtsResult::esc;
    // CTS low for the wait and the pause before it is CTS low for the minute; a wait cut short
    // by a quiet minute before the ending is not.
    if (result == WaitResult::stalled)
        return link.clock.now() - start + kPauseBeforeBreak >= kStallTicks ? CtsResult::stalled
                                                                           : CtsResult::line_quiet;
    say(link.report, "\rHIGH\n");
    return CtsResult::high;
}

// Until the reason byte has left the ring. The asking side waits only its few seconds for the
// answer: a reason held longer than that would come too late to be taken.
void wait_reason_sent(const Link& link) {
    SerialPort& port = *link.port;
    // ESC or the bound: the reason is given up on, the ending goes on.
    wait_until(
        link, [&] { return port.tx_free.load() >= port.tx_size; },
        WaitWatches().stalls_without_output(port).stalling_after(kReasonAnswerTicks));
}

// A byte with others already behind it is not followed by a quiet line, so it is neither the
// request nor the reason: those go in blocks. A fast link can hold megabytes of the file, and the
// peer's wait for an answer is short.
void drop_all_but_the_last(SerialPort& port, uint16_t waiting) {
    uint8_t scrap[4096];
    port_read_block(port, scrap,
                    static_cast<uint16_t>(std::min<size_t>(waiting - 1u, sizeof scrap)));
}

enum class TryResult { request, esc, timeout, stray };

// The peer sends REASON_REQUEST once and then waits for the answer, so the request is followed
// by a quiet line. File data of the interrupted transfer, still arriving, comes back to back: a
// 0x52 among it is followed by more bytes at once and is not taken for the request.
bool line_stays_quiet(const Link& link, uint32_t ticks = kQuietAfterRequestTicks) {
    SerialPort& port = *link.port;
    uint32_t deadline;
    timer_start(link.clock, deadline, ticks);
    for (;;) {
        if (rx_waiting(port) > 0) return false;
        if (timer_expired(link.clock, deadline)) return true;
        idle_wait(link);
    }
}

// One try of up to a second for REASON_REQUEST. Bytes of the interrupted transfer are dropped
// without cutting the try short, so a burst of them cannot use up every try before the peer's
// request comes; a try still ends at its second, so a stream that never stops cannot hold the
// ending for ever.
TryResult one_reason_try(const Link& link) {
    SerialPort& port = *link.port;
    uint32_t deadline;
    timer_start(link.clock, deadline, kReasonTryTicks);
    bool stray = false;
    for (;;) {
        const uint16_t waiting = rx_waiting(port);
        if (waiting > 1) {
            drop_all_but_the_last(port, waiting);
            stray = true;
        } else if (auto got = port_get_byte(port)) {
            if (*got == REASON_REQUEST && line_stays_quiet(link)) return TryResult::request;
            stray = true;
        }
        if (esc_pressed(link)) return TryResult::esc;
        if (timer_expired(link.clock, deadline))
            return stray ? TryResult::stray : TryResult::timeout;
        if (waiting == 0) idle_wait(link);
    }
}

// A peer that is there asks within moments of the break; once a try has run out, the B marks
// may go on for 21 s, so one line first says what they are and how to stop them. ESC and
// Ctrl-C (which the keyboard turns into ESC) end the wait with nothing sent, and the run ends
// as it would have after the last try. A peer that asks later gets no answer: its own wait for
// the reason runs out, as it does when our tries have run out.
void explain_reason_wait(const Link& link) {
    say(link.report,
        "%sWaiting up to 21 s for the peer to ask for the reason: ESC (or Ctrl-C) ends the "
        "wait now\n",
        fresh_line(link.report));
}

void answer_reason_request(const Link& link, ErrorCode code) {
    SerialPort& port = *link.port;
    bool explained = false;
    for (int tries = 0; tries < kReasonRequestTries; ++tries) {
        switch (one_reason_try(link)) {
            case TryResult::esc:
                return;
            case TryResult::timeout:
                if (!explained) explain_reason_wait(link);
                explained = true;
                say(link.report, "B");
                break;
            case TryResult::stray:
                break;
            case TryResult::request:
                port_put_byte(port, static_cast<uint8_t>(code));
                wait_reason_sent(link);
                return;
        }
    }
}

}  // namespace

void send_break_and_reason(const Link& link, ErrorCode code, bool queued_output_is_whole_file) {
    SerialPort& port = *link.port;
    say(link.report, "\n Sending Break\n    CTS Flow");
    // The data of an unfinished file is useless to the peer; the tail of one reported sent is
    // not, and the break goes out behind it.
    if (!queued_output_is_whole_file) port_abandon_output(port);
    port_flush_rx(port);
    delay_ticks(link.clock, kPauseBeforeBreak);
    clear_line_errors(port);
    switch (wait_for_cts(link)) {
        case CtsResult::high:
            // Everything received so far was sent before the peer could see the break, so
            // none of it is a request.
            port_flush_rx(port);
            if (port.can_break) {
                port_set_break(port, 1);
                delay_ticks(link.clock, 1);
                port_set_break(port, 0);
            }
            answer_reason_request(link, code);
            break;
        case CtsResult::esc:
            break;
        case CtsResult::stalled:
            say(link.report, "\nCTS stayed low for a minute: no break sent\n");
            break;
        case CtsResult::line_quiet:
            say(link.report, "\nCTS low, and nothing moved for a minute: no break sent\n");
            break;
    }
}

namespace {

// 4 s, as wait_byte with 40 tenths counts them.
constexpr uint32_t kReasonWaitTicks = 40 * 9 / 5;
// About half a second: well beyond the peer's own look at a quiet line after our request plus
// the way there and back, which is the longest quiet that can follow the last byte of file data
// that stops arriving just before the reason.
constexpr uint32_t kQuietAfterReasonTicks = 9;

// The peer answers our request with one byte and then sends nothing, while file data of the
// interrupted transfer may still be arriving ahead of that byte, back to back. So the reason is
// a byte that the line stays quiet after; a byte with others behind it is dropped. The byte
// must come within 4 s. The reason, kWaitEsc, or kWaitTimeout.
int16_t wait_for_reason(const Link& link) {
    SerialPort& port = *link.port;
    uint32_t deadline;
    timer_start(link.clock, deadline, kReasonWaitTicks);
    for (;;) {
        const uint16_t waiting = rx_waiting(port);
        if (waiting > 1) {
            drop_all_but_the_last(port, waiting);
        } else if (auto got = port_get_byte(port)) {
            // Otherwise more came right behind it.
            if (line_stays_quiet(link, kQuietAfterReasonTicks)) return *got;
        }
        if (link.keyboard->key_waiting() && link.keyboard->take_key() == kEscKey) return kWaitEsc;
        if (timer_expired(link.clock, deadline)) return kWaitTimeout;
        if (waiting == 0) idle_wait(link);
    }
}

}  // namespace

ErrorCode receive_break_reason(const Link& link) {
    SerialPort& port = *link.port;
    port_set_rts(port, 1);
    say(link.report, "\nBreak received from sender\n");
    // File data still queued for the peer is useless now, and the request must not wait
    // behind it.
    port_abandon_output(port);
    // The break's own character, normally.
    wait_byte(link, 2);
    // Whatever else is waiting predates the request (data of the interrupted file); the reason
    // must be the peer's answer, not one of those bytes.
    port_flush_rx(port);
    port_put_byte(port, REASON_REQUEST);
    say(link.report, "Waiting for reason\n");
    int16_t got = wait_for_reason(link);
    if (got == kWaitEsc) return 43;
    return static_cast<ErrorCode>(got);
}

}  // namespace orva
