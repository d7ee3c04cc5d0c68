#pragma once
// The stand-in for the UART interrupt routine: moves bytes between a LineDevice and the rings.
//
// Where the work runs is its executor's business (port_executor.h), picked at attach(): a
// device with a descriptor gets an I/O thread, the only code that touches the device between
// attach() and detach(), woken by the program after it queues bytes or a device command; a
// device without one (read_fd() == -1, the test fakes) is served on the program's own thread
// by the kit operations and service(), so tests run deterministically, and device commands run
// at once on that thread.
//
// The I/O thread's loop is made of three parts with their own files: the input pacer (how
// reads are paced while the program waits for a block), the modem poller (when the modem lines
// are read) and the output stall detector (when to look again at output the device holds).
//
// Device commands (RTS, break, the input flush and the output discard) are queued to the thread
// and keep these guarantees:
//   - they take effect in the order the program gave them, and each call returns only once the
//     device has carried it out, so whatever the program does next sees the effect (RTS low is
//     in force before the next wait; a flushed ring stays empty of what came before);
//   - a break goes out after the bytes queued before it have been handed to the device, unless
//     the handshake holds them or they have not moved within kCommandOrderLimitMs: a line that
//     cannot drain does not keep the break back for ever;
//   - the thread runs the device call with the mutex released, so a slow device (an RFC 2217
//     server answering a SET-CONTROL) never keeps the program from the rings.
//
// One mutex guards the rings and the command queue. The counters that the program reads
// without it (rx_free, tx_free, line_status, tx_state, modem_status) are atomics in SerialPort,
// updated under the mutex together with the ring they describe.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "line/output_stall_detector.h"
#include "line/port_executor.h"
#include "platform/io_wait.h"
#include "platform/line_device.h"

namespace orva {

struct SerialPort;

// A fixed-size byte ring. Not synchronised: the engine's mutex guards its counts, and the
// bytes of a span handed out stay where they are until commit() or consume().
class ByteRing {
  public:
    void resize(size_t size);
    size_t size() const { return data_.size(); }
    size_t count() const { return count_; }
    size_t space() const { return data_.size() - count_; }
    // The contiguous free space after the newest byte; commit() makes n of it count.
    std::span<uint8_t> free_span();
    void commit(size_t n);
    // The contiguous run of the oldest bytes; consume() drops n of them.
    std::span<const uint8_t> data_span() const;
    void consume(size_t n);
    size_t push(const uint8_t* src, size_t n);
    size_t pop(uint8_t* dst, size_t n);
    void clear() { start_ = count_ = 0; }
    // While set, a ring emptied by consume() keeps its place: a fill of the free span handed
    // out before is still under way there.
    void keep_start(bool on) { keep_start_ = on; }

  private:
    std::vector<uint8_t> data_;
    size_t start_ = 0;
    size_t count_ = 0;
    bool keep_start_ = false;
};

class InputPacer;
class ModemPoller;

class PortEngine final : private PortWork {
  public:
    // Allocates the rings; throws std::bad_alloc when the memory cannot be had.
    PortEngine(SerialPort& port, uint16_t rx_size, uint16_t tx_size);
    ~PortEngine();
    PortEngine(const PortEngine&) = delete;
    PortEngine& operator=(const PortEngine&) = delete;

    // How long a break waits at most for the bytes queued before it to leave the ring.
    static constexpr int kCommandOrderLimitMs = 3000;

    // Takes over an opened device, reads its modem status, switches DTR and RTS on, and starts
    // the I/O thread unless the device is serviced inline. False, with the system's reason in
    // `error` and the device closed, when the thread or its wake-ups cannot be had.
    bool attach(std::unique_ptr<LineDevice> device, std::string& error);
    bool attached() const { return device_ != nullptr; }
    // Stops the thread, hands what is left in the transmit ring to the device (bounded by
    // `limit_ms`), drains the device and closes it, restoring its settings.
    void detach(int limit_ms = 3000);

    // Readable when the engine has news for the program; -1 when it has no thread to tell it.
    int notify_fd() const { return executor_ ? executor_->notify_fd() : -1; }
    // The program's own thread does the I/O (the test fakes): the engine never notifies.
    bool is_inline() const { return notify_fd() < 0; }
    // Resets the notify descriptor after the program woke on it.
    void clear_notification();
    // The program's wait: serves pending I/O now, where no thread of the engine's does. True
    // when that brought news, so that the wait need not block.
    bool service();

    // Program side. queue_tx takes at most the free space and returns what it took.
    size_t queue_tx(const uint8_t* src, size_t n);
    // The oldest byte, or -1 when nothing waits.
    int take_byte();
    size_t take_bytes(uint8_t* dst, size_t n);
    void flush_rx();
    void flush_tx();
    void abandon_output();
    void set_handshake(ModemLines mask);
    void set_rts(bool on);
    void set_break(bool on);
    // Arrivals that leave fewer than n bytes in the receive ring do not wake the program (line
    // and modem news still do). 1, the default, wakes it for every byte.
    void set_rx_wake_level(uint16_t n);
    // Writes that leave fewer than n bytes free in the transmit ring do not wake the program
    // (a ring gone empty, a hold and a lost line still do). 1, the default, wakes it for every
    // write.
    void set_tx_wake_level(uint16_t n);

  private:
    // What one pass of the I/O thread waits for, planned with the lock held.
    struct WaitPlan {
        bool read = false;        // the device is read after the wait
        bool write = false;       // and written
        bool poll_write = false;  // the wait watches it for room, rather than a retry timer
        bool poll_modem = false;  // the modem lines are read when due
        int timeout_ms = -1;
    };

    // Runs a command on the device through the executor, which returns once it is done.
    void run_command(DeviceOp op, bool on);
    void execute(const DeviceCommand& command);
    // What the executors run (PortWork).
    bool pump_all() override;
    void execute_now_locked(const DeviceCommand& command) override;
    void hand_to_thread_locked(std::unique_lock<std::mutex>& lock,
                               const DeviceCommand& command) override;
    void io_loop(ThreadedExecutor& thread) override;
    WaitPlan plan_wait(InputPacer& pacer, const ModemPoller& modem);
    // After the wait: the pass of I/O work it calls for. True when the program is to be told.
    bool serve_wait(const WaitPlan& plan, const IoReady& ready, InputPacer& pacer,
                    ModemPoller& modem);
    bool command_ready_locked(const DeviceCommand& command) const;
    // The thread's part: runs the commands at the head of the queue that may run now. Returns
    // the milliseconds until a waiting one may run regardless, or -1.
    int run_ready_commands();

    // One pass of the I/O work with mu_ held; `readable`/`writable` say what poll reported.
    bool pump_locked(bool readable, bool writable) override;
    // A device's data call made by the thread, with mu_ released for the call's time.
    template <class Call>
    auto call_device(Call&& call);
    // Waits until no such call is under way: a ring is cleared only then.
    void await_device_call(std::unique_lock<std::mutex>& lock);
    void yield_to_flushes_locked();
    bool read_input_locked();
    bool write_output_locked();
    bool refresh_modem_locked();
    // tx_state's held_by_cts: CTS is low while the handshake holds on it.
    void note_cts_hold_locked();
    void update_tx_counters_locked();
    // Asks the device what it still holds short of the line, once the ring and the device's
    // own bytes are out; until that is 0 the ring does not read empty. True when it just went
    // to 0: a drain wait may be over.
    bool look_at_device_queue_locked();
    bool transmit_held_locked() const;
    // The device is gone for good (hang-up, closed connection): nothing more moves, and the
    // program is told why through SerialPort::line_gone.
    void mark_gone_locked();
    // Line conditions a device reported, into line_status; a break marks its place in the ring.
    void note_line_bits_locked(LineConditions bits);
    void set_ahead_of_break_locked(size_t n);
    // A byte moved now: the tick goes to the SerialPort's record for that direction.
    void date_move_locked(std::atomic<int64_t>& at);
    bool wants_write_locked() const;
    size_t input_low_water_locked() const;
    void kick();

    SerialPort& port_;
    ByteRing rx_;
    ByteRing tx_;
    std::unique_ptr<LineDevice> device_;
    std::mutex mu_;
    ModemLines handshake_mask_ = ModemLines::none;
    bool rts_on_ = true;
    bool device_gone_ = false;
    // Where the I/O work runs while a device is attached.
    std::unique_ptr<PortExecutor> executor_;
    // What output_pending() said when the thread last asked: the program reads it for tx_state.
    bool device_holds_output_ = false;
    // What the device's queue held at the last look: while it holds bytes, the thread looks
    // again on a timer.
    OutputStallDetector device_queue_;
    uint64_t tx_queued_ = 0;  // bytes ever queued; less tx_.count(), those that left the ring
    std::deque<DeviceCommand> commands_;
    uint64_t commands_given_ = 0;
    uint64_t commands_done_ = 0;
    std::condition_variable command_done_;
    std::atomic<uint16_t> rx_wake_level_{1};
    std::atomic<uint16_t> tx_wake_level_{1};
    // The thread's wait under way watches the device for room: bytes queued meanwhile leave
    // with the next write it makes, so they need no kick.
    bool thread_awaits_room_ = false;
    // The thread's wait under way hides input below a mark (a low-water mark or a timed read):
    // only then can a lower wake level leave it asleep.
    bool thread_holds_input_mark_ = false;
    // The thread's lock while it pumps, and whether it has let go of it for a device call.
    std::unique_lock<std::mutex>* pump_lock_ = nullptr;
    bool device_call_under_way_ = false;
    int device_call_awaited_ = 0;  // flushes waiting for that call to end
    uint64_t rx_arrived_ = 0;      // bytes ever put in the receive ring (the thread's count)

    // Ring bytes that came before the break line_status shows.
    size_t rx_ahead_of_break_ = 0;
    std::condition_variable device_call_done_;
    std::vector<uint8_t> spill_;  // where bytes that find the receive ring full go to be dropped
};

}  // namespace orva
