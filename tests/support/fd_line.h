#pragma once
// FdLine: a LineDevice on a descriptor (one end of a socketpair), so that the port engine runs
// its I/O thread on it while the test plays the far end on the other end. A probe, shared with
// the test, sets what the device reports and records what was done to it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/line_device.h"

namespace orva::test {

struct FdLineProbe {
    // What the device reports.
    AtomicFlags<ModemLines> modem{ModemLines::cts | ModemLines::dsr | ModemLines::dcd};
    // At most this many bytes go out per write(): a slow line.
    std::atomic<size_t> write_limit{std::numeric_limits<size_t>::max()};
    // Calls of write() with bytes to hand over, taken or not.
    std::atomic<int> write_calls{0};
    // Passes of the engine's thread that asked how to read (one per wake-up while it reads).
    std::atomic<int> read_questions{0};
    // What output_queued() reports, and how often it was asked.
    std::atomic<size_t> queued{0};
    std::atomic<int> queue_looks{0};

    // What the device carried out, in order: the bytes written, and "[B1]"/"[B0]" for a break,
    // "[R1]"/"[R0]" for RTS, "[FI]" an input flush, "[FO]" an output discard.
    std::string timeline() const;
    bool rts() const { return rts_on; }

    // While watching, every call into the device notes its thread.
    void watch(bool on) { watching = on; }
    std::set<std::thread::id> callers() const;

    // Commands (RTS, break, flushes) block until release_commands(), to stand for a device
    // that waits for a network answer.
    void hold_commands() { hold(commands_); }
    void release_commands() { release(commands_); }
    // Blocks until a command is held, or `ms` have passed; true if one is.
    bool wait_until_command_held(int ms) { return wait_until_held(commands_, ms); }
    // The same for writes with bytes: they block inside the device until release_writes().
    void hold_writes() { hold(writes_); }
    void release_writes() { release(writes_); }
    bool wait_until_write_held(int ms) { return wait_until_held(writes_, ms); }

    // For the device itself.
    void record(const std::string& what);
    void called();
    void command_gate();
    void write_gate() { pass(writes_); }

  private:
    // Calls of one kind block at the gate while it is held.
    struct Gate {
        bool held = false;
        int waiting = 0;
    };
    void hold(Gate& gate);
    void release(Gate& gate);
    bool wait_until_held(Gate& gate, int ms);
    void pass(Gate& gate);

    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::string timeline_;
    std::set<std::thread::id> callers_;
    std::atomic<bool> watching{false};
    std::atomic<bool> rts_on{true};
    Gate commands_;
    Gate writes_;
    friend class FdLine;
};

class FdLine : public LineDevice {
  public:
    // Takes `fd` (made non-blocking, closed with the device). modem_poll_ms: as the device
    // reports it (the probe's modem lines signal nothing, so the engine polls them).
    FdLine(int fd, std::shared_ptr<FdLineProbe> probe, int modem_poll_ms = 10);
    ~FdLine() override;

    int read_fd() const override { return fd_; }
    LineInput read(uint8_t* dst, size_t cap) override;
    ssize_t write(const uint8_t* src, size_t n) override;
    bool flow_controlled() const override { return true; }
    size_t output_queued() override {
        ++probe_->queue_looks;
        return probe_->queued.load();
    }
    int input_batch_ms(size_t) const override {
        ++probe_->read_questions;
        return -1;
    }
    int modem_poll_ms() const override { return modem_poll_ms_; }
    ModemLines modem_status() override;
    void set_rts(bool on) override;
    void set_dtr(bool) override { probe_->called(); }
    void set_break(bool on) override;
    void flush_input() override;
    void flush_output() override;
    void drain(int) override { probe_->called(); }
    std::string line_params() override { return "115200N81"; }

  private:
    int fd_;
    std::shared_ptr<FdLineProbe> probe_;
    int modem_poll_ms_;
    bool closed_ = false;  // the far end hung up
};

}  // namespace orva::test
