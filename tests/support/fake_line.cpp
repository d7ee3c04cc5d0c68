/*
 * Simulates a serial line in memory, with time taken from tick(). A test queues bytes, line
 * conditions and modem changes, each with the tick at which it falls due, and read() hands them
 * out in queue order. The device that open() returns keeps no state of its own: it passes calls to
 * the FakeLine, which logs output and control actions in events in the order they happen. Hooks
 * such as peer and on_event let a test react from inside a call.
 */
#include "support/fake_line.h"

#include <algorithm>
#include <cstring>

namespace orva::test {
namespace {

// Holds a plain reference, and even its destructor writes to the line, so the FakeLine must
// outlive the device.
class FakeLineDevice : public LineDevice {
  public:
    explicit FakeLineDevice(FakeLine& line) : line_(line) {}
    ~FakeLineDevice() override {
        line_.is_open = false;
        line_.record(FakeLine::Event::Closed);
    }
    int read_fd() const override { return -1; }
    LineInput read(uint8_t* dst, size_t cap) override { return line_.read(dst, cap); }
    ssize_t write(const uint8_t* src, size_t n) override { return line_.write(src, n); }
    size_t output_queued() override {
        ++line_.queue_looks;
        return line_.queued_output ? line_.queued_output() : 0;
    }
    bool flow_controlled() const override { return line_.flow_controlled; }
    bool can_break() const override { return line_.can_break; }
    ModemLines modem_status() override { return line_.modem; }
    void set_rts(bool on) override {
        line_.rts = on;
        line_.record(on ? FakeLine::Event::RtsOn : FakeLine::Event::RtsOff);
    }
    void set_dtr(bool on) override {
        line_.dtr = on;
        line_.record(on ? FakeLine::Event::DtrOn : FakeLine::Event::DtrOff);
    }
    void set_break(bool on) override {
        line_.in_break = on;
        line_.record(on ? FakeLine::Event::BreakOn : FakeLine::Event::BreakOff);
        if (line_.on_break) line_.on_break(line_, on);
    }
    void flush_input() override { line_.record(FakeLine::Event::FlushInput); }
    void flush_output() override { line_.record(FakeLine::Event::FlushOutput); }
    void drain(int) override { line_.record(FakeLine::Event::Drain); }
    std::string line_params() override { return line_.line_params; }
    bool has_fifo() override { return line_.fifo; }

  private:
    FakeLine& line_;
};

}  // namespace

void FakeLine::deliver(std::string_view text) {
    deliver(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void FakeLine::deliver_at(uint32_t tick, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    input_.push_back({Item::Bytes, tick, std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

void FakeLine::deliver_error_byte(uint8_t byte, LineConditions line_bits, uint32_t tick) {
    // The conditions are queued ahead of the byte so that one read can report both. After a break,
    // though, the byte waits for the next read.
    deliver_line_bits(line_bits, tick);
    uint8_t one[1] = {byte};
    deliver_at(tick, one);
}

void FakeLine::deliver_line_bits(LineConditions line_bits, uint32_t tick) {
    input_.push_back({Item::Bits, tick, {}, line_bits});
}

void FakeLine::set_modem(ModemLines lines, uint32_t tick) {
    input_.push_back({Item::Modem, tick, {}, LineConditions::none, lines});
}

void FakeLine::set_cts(bool on, uint32_t tick) {
    // Relative to the modem lines as they will be once the earlier changes have come.
    ModemLines lines = modem;
    for (const auto& item : input_)
        if (item.kind == Item::Modem) lines = item.lines;
    set_modem(on ? (lines | ModemLines::cts) : (lines & ~ModemLines::cts), tick);
}

void FakeLine::set_dcd(bool on, uint32_t tick) {
    ModemLines lines = modem;
    for (const auto& item : input_)
        if (item.kind == Item::Modem) lines = item.lines;
    set_modem(on ? (lines | ModemLines::dcd) : (lines & ~ModemLines::dcd), tick);
}

size_t FakeLine::pending_input() const {
    size_t total = 0;
    for (const auto& item : input_) total += item.bytes.size();
    // offset_ counts what is already taken from the item at the front: with 4 of its 10 bytes
    // read, 6 are pending.
    return total - offset_;
}

int FakeLine::count(Event::Kind kind) const {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [kind](const Event& e) { return e.kind == kind; }));
}

std::unique_ptr<LineDevice> FakeLine::open(const std::string& name, std::string& error) {
    opened_name = name;
    if (!open_failure.empty()) {
        error = open_failure;
        return nullptr;
    }
    ++open_count;
    is_open = true;
    hung_up_ = false;
    return std::make_unique<FakeLineDevice>(*this);
}

LineInput FakeLine::read(uint8_t* dst, size_t cap) {
    // Called before the clock and the queue are looked at, so input that the hook adds can come
    // with this same read.
    if (on_read) on_read();
    LineInput in;
    uint32_t now = tick();
    while (!input_.empty() && in.bytes < cap) {
        Item& item = input_.front();
        // The queue isn't sorted by tick: an item already due still waits behind an earlier one
        // that is not.
        if (item.tick > now) break;
        if (item.kind == Item::Bytes) {
            size_t k = std::min(cap - in.bytes, item.bytes.size() - offset_);
            std::memcpy(dst + in.bytes, item.bytes.data() + offset_, k);
            in.bytes += k;
            offset_ += k;
            // The buffer is full. A 10-byte item read with a cap of 4 comes as 4, 4 and 2 bytes,
            // and leaves the queue with the last.
            if (offset_ < item.bytes.size()) break;
            offset_ = 0;
            input_.pop_front();
        } else if (item.kind == Item::Bits) {
            const LineConditions bits = item.bits;  // the item goes with pop_front
            in.line_bits |= bits;
            input_.pop_front();
            if (has(bits, LineConditions::line_break))
                break;  // what follows a break comes with the next read
        } else {
            modem = item.lines;
            in.modem_changed = true;
            input_.pop_front();
            break;  // the engine takes the new modem status before more input
        }
    }
    // A hang-up shows only once all queued input has been handed out.
    if (hung_up_ && input_.empty()) in.closed = true;
    return in;
}

ssize_t FakeLine::write(const uint8_t* src, size_t n) {
    if (!is_open || hung_up_) return -1;
    if (output_held) return 0;
    // accept_limit makes short writes: with a limit of 4, a 10-byte write returns 4 and the caller
    // must offer the rest again.
    size_t k = std::min(n, accept_limit);
    if (k == 0) return 0;
    sent.insert(sent.end(), src, src + k);
    events.push_back({Event::Data, std::vector<uint8_t>(src, src + k), tick()});
    // Called after the data is logged, so whatever the peer sets off appears later in events.
    if (peer) peer(*this, std::span(src, k));
    return static_cast<ssize_t>(k);
}

void FakeLine::record(Event::Kind kind) {
    events.push_back({kind, {}, tick()});
    if (on_event) on_event(kind);
}

}  // namespace orva::test
