#pragma once
// One end of the cable: a program attaches to it and sends and receives through it.
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "line_format.h"
#include "mono_clock.h"

namespace nullmodem {

// What an end hands to the cable: the data its program sends, in order with its breaks, and
// its requests to purge.
class EndSink {
  public:
    virtual ~EndSink() = default;
    // Data bytes the cable can take now; an end reads no more than this from its program.
    virtual size_t room() = 0;
    virtual void data(const uint8_t* bytes, size_t n) = 0;
    virtual void line_break() = 0;
    // Telnet PURGE-DATA values: 1 what is on its way to this end, 2 what this end sent, 3 both.
    virtual void purge(uint8_t which) = 0;
};

// A program that closes its port with bytes not yet across the line: the close waits for them
// to cross, as a UART drains before its driver drops the lines, but no longer than this while
// the far end takes nothing.
constexpr Nanos kClosingWait = 30 * kNanosPerSecond;

// What an end sees of the modem lines: the UART's modem status bits.
constexpr uint8_t kSeesCts = 0x10;
constexpr uint8_t kSeesDsr = 0x20;
constexpr uint8_t kSeesDcd = 0x80;

class End {
  public:
    virtual ~End() = default;

    // Listens or creates the pty. False with a reason in `error`.
    virtual bool setup(std::string& error) = 0;
    // What to put in ORVA_COMn for this end.
    virtual std::string name() const = 0;

    // A program is attached now; how many programs have attached so far, which tells a program
    // that came back apart from the one that was there before.
    virtual bool is_open() const = 0;
    virtual uint64_t connections() const = 0;
    // The attached program's RTS and DTR.
    virtual bool rts() const = 0;
    virtual bool dtr() const = 0;

    // The rate and character format of this end's port, as its program has set them.
    virtual LineFormat format() const = 0;

    // The modem lines as this end should see them.
    virtual void set_modem_state(uint8_t lines) = 0;
    // Data arriving at this end; `first_bits` are line-state bits that belong to bytes[0].
    // Returns how many bytes were taken. A closed end takes (and loses) them all.
    virtual size_t receive(const uint8_t* bytes, size_t n, uint8_t first_bits) = 0;
    // False while what was given earlier has not left yet.
    virtual bool can_receive() const = 0;
    // What this end's program sends is going nowhere for now, so the end may notice at once
    // that the program has closed, without first passing on what it sent before.
    virtual void set_input_lost(bool) {}
    // The carrier drop of an end that has no modem lines.
    virtual void hang_up() {}
    // When the program that has just gone closed the port: `now` unless the end had to read
    // out what it wrote first.
    virtual Nanos closed_at(Nanos now) const { return now; }

    // Adds this end's descriptors; `want_input` when the cable has room for its data.
    virtual void add_poll_fds(std::vector<pollfd>& fds, bool want_input) = 0;
    // True when it holds input already read that the cable could take now: the relay must
    // then not sleep in poll, which would not wake for it.
    virtual bool holds_input() const { return false; }
    // Acts on the poll results of its descriptors, and on input it still holds.
    virtual void service(const std::vector<pollfd>& fds, EndSink& sink) = 0;
    // Checks that need no descriptor; returns when it wants to be called again.
    virtual Nanos check(Nanos /*now*/) { return kNever; }
};

}  // namespace nullmodem
