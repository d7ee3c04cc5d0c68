#pragma once
// The stand-in for the UART interrupt routine: moves bytes between a LineDevice and the rings.
//
// A device with a descriptor gets an I/O thread, the only code that touches the device between
// attach() and detach(). It sleeps in an IoWaiter (platform/io_wait.h) on the device and a
// wake-up (kicked by the program after it queues bytes or a device command), and tells the
// program of news through a Wakeup whose handle idle_wait watches. A device without a
// descriptor (read_fd() == -1, the test fakes) is serviced inline: the kit operations and
// idle_wait call service() on the program's own thread, so tests run deterministically, and
// device commands run at once on that thread.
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
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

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

class PortEngine {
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

    bool is_inline() const { return inline_; }
    // Readable when the engine has news for the program; -1 for an inline engine.
    int notify_fd() const { return notify_ ? notify_->handle() : -1; }
    // Resets the notify descriptor after the program woke on it.
    void clear_notification();
    // Inline engines: one pass of the I/O work. True when anything moved or changed.
    bool service();

    // Program side. queue_tx takes at most the free space and returns what it took.
    size_t queue_tx(const uint8_t* src, size_t n);
    // The oldest byte, or -1 when nothing waits.
    int take_byte();
    size_t take_bytes(uint8_t* dst, size_t n);
    void flush_rx();
    void flush_tx();
    void abandon_output();
    void set_handshake(uint8_t mask);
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
    enum class DeviceOp : uint8_t { SetRts, SetBreak, FlushInput, DiscardOutput };
    struct DeviceCommand {
        DeviceOp op;
        bool on;
        uint64_t after_tx;  // tx_queued_ when it was given: the bytes it must not overtake
        std::chrono::steady_clock::time_point order_limit;
        uint64_t seq;
    };
    // Runs a command on the device: inline at once, otherwise through the thread, waiting for
    // it to be done.
    void run_command(DeviceOp op, bool on);
    void execute(const DeviceCommand& command);
    bool command_ready_locked(const DeviceCommand& command) const;
    // The thread's part: runs the commands at the head of the queue that may run now. Returns
    // the milliseconds until a waiting one may run regardless, or -1.
    int run_ready_commands();

    // One pass of the I/O work with mu_ held; `readable`/`writable` say what poll reported.
    bool pump_locked(bool readable, bool writable);
    // A device's data call made by the thread, with mu_ released for the call's time.
    template <class Call>
    auto call_device(Call&& call);
    // Waits until no such call is under way: a ring is cleared only then.
    void await_device_call(std::unique_lock<std::mutex>& lock);
    void yield_to_flushes_locked();
    bool read_input_locked();
    bool write_output_locked();
    bool refresh_modem_locked();
    // tx_state's kTxHeldByCts: CTS is low while the handshake holds on it.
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
    void note_line_bits_locked(uint8_t bits);
    void set_ahead_of_break_locked(size_t n);
    // A byte moved now: the tick goes to the SerialPort's record for that direction.
    void date_move_locked(std::atomic<int64_t>& at);
    bool wants_write_locked() const;
    size_t input_low_water_locked() const;
    void kick();
    void notify();
    void thread_main();
    // One wait of the thread: on the device as the rings need, a kick, or the timeout.
    IoReady wait_for_device(bool want_read, bool want_write, int timeout_ms);

    SerialPort& port_;
    ByteRing rx_;
    ByteRing tx_;
    std::unique_ptr<LineDevice> device_;
    std::mutex mu_;
    uint8_t handshake_mask_ = 0;
    bool rts_on_ = true;
    bool device_gone_ = false;
    bool inline_ = true;
    // What output_pending() said when the thread last asked: the program reads it for tx_state.
    bool device_holds_output_ = false;
    // The device's queue held bytes at the last look: the thread looks again on a short timer.
    bool device_queue_busy_ = false;
    int queue_look_ms_ = 10;
    uint64_t tx_queued_ = 0;  // bytes ever queued; less tx_.count(), those that left the ring
    std::deque<DeviceCommand> commands_;
    uint64_t commands_given_ = 0;
    uint64_t commands_done_ = 0;
    std::condition_variable command_done_;
    std::unique_ptr<IoWaiter> waiter_;
    std::unique_ptr<Wakeup> notify_;
    std::atomic<bool> stop_{false};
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
    std::thread thread_;
    std::vector<uint8_t> spill_;  // where bytes that find the receive ring full go to be dropped
};

}  // namespace orva
