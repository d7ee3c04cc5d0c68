#pragma once
// The keyboard the program polls for ESC. On Linux it is standard input; tests use a scripted one.
#include <memory>
#include <vector>

namespace orva {

constexpr int kEscKey = 27;

class Keyboard {
  public:
    virtual ~Keyboard() = default;
    // Whether a key is waiting. Does not take it.
    virtual bool key_waiting() = 0;
    // Takes the next key and returns its character code (kSequenceKey for a key that sent an
    // escape sequence), or -1 when none is waiting.
    virtual int take_key() = 0;
    // Descriptors that become readable when a key (or a console interrupt) arrives, for the idle
    // wait.
    virtual void add_wait_fds(std::vector<int>& fds) const = 0;
    // Moves input that has arrived on those descriptors into the keyboard's own buffer, so that
    // a wait which does not read keys is not woken again and again by the same input.
    virtual void absorb_input() {}
    // Whether a person is at the keyboard (stdin is a terminal); the usage text waits for a key
    // only then.
    virtual bool interactive() const = 0;
};

// Standard input as the keyboard. A terminal is put into non-canonical, no-echo mode until the
// object is destroyed. SIGINT, SIGTERM and SIGHUP show up as a pending ESC key.
std::unique_ptr<Keyboard> make_stdin_keyboard();

// The keyboard when standard input is the line: the terminal the run was started from
// (/dev/tty) when that is not the line itself, else none, and only the console signals abort.
std::unique_ptr<Keyboard> make_keyboard_beside_line();

}  // namespace orva
