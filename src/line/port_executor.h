#pragma once
// Where the port engine's I/O work runs. The engine picks an executor when it attaches a
// device and is the same code under either: a device with a descriptor gets an I/O thread of
// its own (ThreadedExecutor); a device without one (the test fakes) is served on the program's
// thread (InlineExecutor) each time the program touches the port or waits, so in-process
// tests run deterministically.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace orva {

enum class DeviceOp : uint8_t { SetRts, SetBreak, FlushInput, DiscardOutput };

struct DeviceCommand {
    DeviceOp op;
    bool on;
    uint64_t after_tx;  // the bytes ever queued when it was given: those it must not overtake
    std::chrono::steady_clock::time_point order_limit;
    uint64_t seq;
};

class ThreadedExecutor;

// The engine's side: the work an executor runs, and where.
class PortWork {
  public:
    // One pass of the I/O work with the engine's lock held: true when anything moved or changed.
    virtual bool pump_locked(bool readable, bool writable) = 0;
    // One pass of all the I/O work, taking the lock; false when no device is attached.
    virtual bool pump_all() = 0;
    // Carries a command out at once, on the caller's thread, with the lock held.
    virtual void execute_now_locked(const DeviceCommand& command) = 0;
    // Hands a command to the I/O thread and returns once that thread has carried it out.
    virtual void hand_to_thread_locked(std::unique_lock<std::mutex>& lock,
                                       const DeviceCommand& command) = 0;
    // The I/O thread's loop, until thread.stopping().
    virtual void io_loop(ThreadedExecutor& thread) = 0;

  protected:
    ~PortWork() = default;
};

class PortExecutor {
  public:
    virtual ~PortExecutor() = default;
    // False, with the system's reason in `error`, when what it needs cannot be had.
    virtual bool start(std::string& error) = 0;
    // Ends the work started; the engine then has the device to itself.
    virtual void stop() = 0;

    // The program's wait: serves pending I/O now; true when that brought news, so that the
    // wait need not block.
    virtual bool serve_pending() = 0;
    // The program just changed what the device may take or give (lock held): serves it now
    // where nothing else will. True when anything moved or changed.
    virtual bool serve_locked(bool readable, bool writable) = 0;
    // A device command, done when this returns.
    virtual void run_command(std::unique_lock<std::mutex>& lock, const DeviceCommand& command) = 0;
    // The engine has something new for the I/O work (bytes queued, a command, room).
    virtual void wake() = 0;
    // Readable while there is news for the program; -1 where the program is never told.
    virtual int notify_fd() const = 0;
    virtual void clear_notification() = 0;
    // The close's wait for the device to take more output (`watch`: on its write handle, or
    // else for the timeout alone). False where it cannot wait: what the device did not take
    // at once it will not take.
    virtual bool wait_for_room(int write_fd, bool watch, int timeout_ms) = 0;
};

}  // namespace orva
