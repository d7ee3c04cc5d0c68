#pragma once
// The I/O thread's blocking wait and the signal it raises for the program, as a seam that
// another system's implementation can replace (this one is linux/io_wait.cpp).
//
// Handles are what LineDevice::read_fd() and write_fd() give; -1 stands for none.
#include <memory>
#include <string>

namespace orva {

// A signal that one thread raises and another waits for. handle() shows ready while it is
// raised, so that a wait elsewhere (the tick clock's) can watch it beside other handles.
class Wakeup {
  public:
    virtual ~Wakeup() = default;
    // From any thread; raising a raised signal changes nothing.
    virtual void raise() = 0;
    virtual void clear() = 0;
    virtual int handle() const = 0;
};

struct IoReady {
    bool woken = false;     // wake() was called since the last wait; that is now forgotten
    bool readable = false;  // input, a hang-up or an error on the read handle
    bool writable = false;  // the write handle takes more, or has failed
    bool timed_out = false;
};

class IoWaiter {
  public:
    virtual ~IoWaiter() = default;
    // Ends the wait under way, or else the next one. From any thread.
    virtual void wake() = 0;
    // Blocks until wake(), `read` readable, `write` writable, or `timeout_ms` (-1: no bound).
    // The two handles may be the same. An interrupted wait returns with nothing set.
    virtual IoReady wait(int read, int write, int timeout_ms) = 0;
};

// nullptr, with the system's reason in `error`, when the system cannot provide one.
std::unique_ptr<Wakeup> make_wakeup(std::string& error);
std::unique_ptr<IoWaiter> make_io_waiter(std::string& error);

}  // namespace orva
