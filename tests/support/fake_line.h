#pragma once
// FakeLine: a scripted serial line for in-process tests, and the far end's side of it.
//
// open() hands the kit a LineDevice whose read_fd() is -1, so the port engine runs inline: every
// kit operation and idle_wait services it on the test's own thread, deterministically.
//
// What the far end sends: deliver() bytes (now, or from a tick on with deliver_at()), breaks,
// bytes with parity/framing errors, modem changes (set_cts, set_dcd, set_modem), hang_up().
// What the program did: `sent` (every byte, in order), `events` (data chunks, breaks, RTS/DTR
// changes, flushes, drain, close, in order). A `peer` callback runs synchronously with each chunk
// the program sends, so a scripted far end can answer (its deliver() calls arrive at the next
// service pass); `on_break` likewise for break changes.
//
// The FakeLine must outlive the port (declare it before the RunContext that uses it).
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/line_device.h"
#include "platform/tick_clock.h"

namespace orva::test {

class FakeLine {
  public:
    explicit FakeLine(TickClock* clock = nullptr) : clock_(clock) {}

    // --- What the device reports (set before the port opens).
    std::string line_params = "38400N81";
    bool fifo = false;  // what has_fifo() reports
    ModemLines modem = ModemLines::cts | ModemLines::dsr | ModemLines::dcd;
    bool flow_controlled = false;  // true: input waits while the ring is full (pty, socket)
    size_t accept_limit = std::numeric_limits<size_t>::max();  // bytes one write() takes
    bool output_held = false;  // true: write() takes nothing (a stalled line)
    bool can_break = true;     // false: a device that cannot carry a break (raw TCP)
    std::string open_failure;  // non-empty: opening fails with this reason
    // What the device says it still holds short of the line (LineDevice::output_queued), asked
    // at every look; none when unset. queue_looks counts the looks.
    std::function<size_t()> queued_output;
    int queue_looks = 0;

    // --- The far end.
    void deliver(std::span<const uint8_t> bytes) { deliver_at(0, bytes); }
    void deliver(std::initializer_list<uint8_t> bytes) {
        deliver(std::span(bytes.begin(), bytes.size()));
    }
    void deliver(std::string_view text);
    void deliver_at(uint32_t tick, std::span<const uint8_t> bytes);
    void deliver_break(uint32_t tick = 0) { deliver_line_bits(LineConditions::line_break, tick); }
    // A byte that arrives with line errors (parity, framing, overrun).
    void deliver_error_byte(uint8_t byte, LineConditions line_bits, uint32_t tick = 0);
    void deliver_line_bits(LineConditions line_bits, uint32_t tick = 0);
    void set_modem(ModemLines lines, uint32_t tick = 0);
    void set_cts(bool on, uint32_t tick = 0);
    void set_dcd(bool on, uint32_t tick = 0);
    // The line goes away: the next read reports it closed.
    void hang_up() { hung_up_ = true; }
    // Input queued but not yet taken by the engine.
    size_t pending_input() const;
    // The far end stops sending: whatever it had queued and the engine has not taken is dropped.
    void discard_input() {
        input_.clear();
        offset_ = 0;
    }

    std::function<void(FakeLine&, std::span<const uint8_t>)> peer;
    std::function<void(FakeLine&, bool on)> on_break;
    // Runs at every read of the device, so a test can see the program poll it.
    std::function<void()> on_read;

    // --- What the program did.
    struct Event {
        enum Kind {
            Data,
            BreakOn,
            BreakOff,
            RtsOn,
            RtsOff,
            DtrOn,
            DtrOff,
            FlushInput,
            FlushOutput,
            Drain,
            Closed
        };
        Kind kind;
        std::vector<uint8_t> bytes;  // Data only
        uint32_t tick;               // the clock's tick when it happened
    };
    std::vector<uint8_t> sent;
    std::vector<Event> events;
    // Runs as each event is recorded, so a test can look at the program at that moment.
    std::function<void(Event::Kind)> on_event;
    bool rts = false;
    bool dtr = false;
    bool in_break = false;
    bool is_open = false;
    int open_count = 0;
    std::string opened_name;  // the name the program asked for
    int count(Event::Kind kind) const;
    std::string sent_text() const { return std::string(sent.begin(), sent.end()); }

    // The DeviceOpener for the kit: RunContext::open_device / SerialPort::open_device.
    std::unique_ptr<LineDevice> open(const std::string& name, std::string& error);

    // Used by the device end.
    LineInput read(uint8_t* dst, size_t cap);
    ssize_t write(const uint8_t* src, size_t n);
    void record(Event::Kind kind);
    uint32_t tick() const { return clock_ ? clock_->now() : 0; }

  private:
    struct Item {
        enum Kind { Bytes, Bits, Modem } kind;
        uint32_t tick;
        std::vector<uint8_t> bytes;
        LineConditions bits = LineConditions::none;
        ModemLines lines = ModemLines::none;
    };
    TickClock* clock_;
    std::deque<Item> input_;
    size_t offset_ = 0;  // into input_.front() when it is Bytes
    bool hung_up_ = false;
};

}  // namespace orva::test
