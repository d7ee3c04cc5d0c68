#pragma once
// The stand-in for the UART interrupt routine: moves bytes between a LineDevice and the rings.
//
// A device with a descriptor gets an I/O thread that sleeps in poll() on the device and on a
// wake-up eventfd (kicked by the program after it queues bytes, flushes, or changes RTS/break),
// and signals the program through a notify eventfd that idle_wait polls. A device without a
// descriptor (read_fd() == -1, the test fakes) is serviced inline: the kit operations and
// idle_wait call service() on the program's own thread, so tests run deterministically.
//
// One mutex guards the rings and every device call, so the program's device operations (RTS,
// break, flushes) never interleave with the thread's reads and writes. The counters that the
// program reads without it (rx_free, tx_free, line_status, tx_state, modem_status) are atomics
// in SerialPort, updated under the mutex together with the ring they describe.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/line_device.h"

namespace orva {

struct SerialPort;

// A fixed-size byte ring. Not synchronised: the engine's mutex guards it.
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

  private:
    std::vector<uint8_t> data_;
    size_t start_ = 0;
    size_t count_ = 0;
};

class PortEngine {
  public:
    // Allocates the rings; throws std::bad_alloc when the memory cannot be had.
    PortEngine(SerialPort& port, uint16_t rx_size, uint16_t tx_size);
    ~PortEngine();
    PortEngine(const PortEngine&) = delete;
    PortEngine& operator=(const PortEngine&) = delete;

    // Takes over an opened device, reads its modem status, switches DTR and RTS on, and starts
    // the I/O thread unless the device is serviced inline.
    void attach(std::unique_ptr<LineDevice> device);
    bool attached() const { return device_ != nullptr; }
    // Stops the thread, hands what is left in the transmit ring to the device (bounded by
    // `limit_ms`), drains the device and closes it, restoring its settings.
    void detach(int limit_ms = 3000);

    bool is_inline() const { return inline_; }
    // Readable when the engine has news for the program; -1 for an inline engine.
    int notify_fd() const { return notify_fd_; }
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

  private:
    // One pass of the I/O work with mu_ held; `readable`/`writable` say what poll reported.
    bool pump_locked(bool readable, bool writable);
    bool read_input_locked();
    bool write_output_locked();
    bool refresh_modem_locked();
    void update_tx_counters_locked();
    bool transmit_held_locked() const;
    bool wants_write_locked() const;
    size_t input_low_water_locked() const;
    void kick();
    void notify();
    void thread_main();

    SerialPort& port_;
    ByteRing rx_;
    ByteRing tx_;
    std::unique_ptr<LineDevice> device_;
    std::mutex mu_;
    uint8_t handshake_mask_ = 0;
    bool rts_on_ = true;
    bool device_gone_ = false;
    bool inline_ = true;
    int wake_fd_ = -1;
    int notify_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<uint16_t> rx_wake_level_{1};
    std::thread thread_;
    std::vector<uint8_t> spill_;  // where bytes that find the receive ring full go to be dropped
};

}  // namespace orva
