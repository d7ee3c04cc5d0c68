#include "platform/rfc2217_device.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/byte_queue.h"
#include "platform/com_port_state.h"
#include "platform/line_pacer.h"
#include "platform/send_buffer_sizer.h"
#include "platform/send_stall_watch.h"
#include "platform/socket_watch.h"
#include "platform/tcp_socket.h"
#include "platform/telnet_codec.h"
#include "platform/telnet_negotiator.h"

namespace orva {
namespace {

using namespace telnet;
using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;
using Io = SocketResult::Kind;
using std::chrono::milliseconds;

constexpr int kConnectTimeoutMs = 5000;
constexpr milliseconds kNegotiationWait{2500};
constexpr milliseconds kFormatWait{2500};
// Servers that send the modem state at all send it right after the mask is set.
constexpr milliseconds kFirstModemStateWait{300};
// Some servers never answer SET-CONTROL (ser2net on a pty): a short wait, then go on.
constexpr milliseconds kControlReplyWait{250};
constexpr milliseconds kDrainWait{3000};
// Decoded data held for the kit before the socket is read further.
constexpr size_t kInboxLimit = 16384;
// One read of the socket; the inbox has room for one more beyond its limit.
constexpr size_t kReceiveChunk = 16384;
// How long news below the kit's mark may wait. The server sends a break or a modem change in
// line with the data, so a look reads the socket, and on a slow line each read costs the
// acknowledgement and the freeing of many small segments: at 115200 bit/s, looks every tick
// were most of a receiver's time. A side that sends a break waits a second for each answer,
// so a fifth of a second is soon enough to see it.
constexpr int kMarkLookMs = 200;

constexpr uint8_t kLinestateMask =
    kLinestateBreak | kLinestateFraming | kLinestateParity | kLinestateOverrun;
constexpr uint8_t kModemstateMask = kModemstateCts | kModemstateDsr | kModemstateDcd |
                                    kModemstateDeltaCts | kModemstateDeltaDsr | kModemstateDeltaDcd;
// The lines the kit is told of: a ring is not passed on.
constexpr ModemLines kModemLines = ModemLines::cts | ModemLines::dsr | ModemLines::dcd;

class Rfc2217Device final : public LineDevice {
  public:
    // While the port is open only the engine's I/O thread calls in, so the socket has one
    // reader: a control call's wait for its answer reads on that thread too.
    Rfc2217Device(std::unique_ptr<SocketWatch> watch, std::string where, Rfc2217Limits limits,
                  bool paced)
        : watch_(std::move(watch)),
          sock_(watch_->socket()),
          where_(std::move(where)),
          limits_(limits),
          paced_(paced) {}

    // Negotiates the options and reads the line's format. False with a reason on failure.
    bool start(std::string& error);

    // The kit waits on the socket together with a signal of our own: data that a control
    // call's wait has already decoded sits in the inbox, where the socket alone would not show it.
    int read_fd() const override { return watch_->read_handle(); }
    int write_fd() const override { return watch_->write_handle(); }

    LineInput read(uint8_t* dst, size_t cap) override;
    ssize_t write(const uint8_t* src, size_t n) override;
    // One escape-and-send step of write(): how many of the n (at most a chunk) data bytes the
    // socket took, or -1 when the connection is lost.
    ssize_t send_chunk(const uint8_t* src, size_t n);
    bool output_pending() const override {
        Lock lock(mutex_);
        return !out_.empty();
    }
    // What the server has not acknowledged yet (on its way, or in its buffers), or what its
    // line cannot have sent yet at its rate: whichever is more.
    size_t output_queued() override {
        Lock lock(mutex_);
        if (closed_) return 0;
        return std::max(static_cast<size_t>(unsent_bytes(sock_)), pacer_.ahead(Clock::now()));
    }
    int output_retry_ms() const override;

    // TCP holds what the ring cannot take, and the server then holds the line.
    bool flow_controlled() const override { return true; }
    bool set_input_low_water(size_t bytes) override;
    int mark_look_ms() const override { return kMarkLookMs; }
    ModemLines modem_status() override;
    void set_rts(bool on) override { control(on ? kControlRtsOn : kControlRtsOff); }
    void set_dtr(bool on) override { control(on ? kControlDtrOn : kControlDtrOff); }
    void set_break(bool on) override { control(on ? kControlBreakOn : kControlBreakOff); }
    void flush_input() override;
    void flush_output() override;
    void drain(int limit_ms) override;
    std::string line_params() override { return params_; }
    std::string gone_reason() const override {
        Lock lock(mutex_);
        return gone_reason_;
    }

  private:
    // Everything below runs with mutex_ held.
    void receive_available();
    void decode(const uint8_t* raw, size_t n);
    void on_event(const Event& event);
    bool push_out();
    void lose_connection();
    // The server's pace and whether it takes our bytes at all.
    void adapt_send_buffer();
    void note_sent(size_t bytes);
    void note_refused();
    void check_stall();
    void apply(SendStallWatch::Step step);
    // Reading stops while the answers we hold are at their bound, and resumes below half of it.
    void update_reading();
    bool may_receive() const;
    void wake_reader();
    void show_pending(bool on);
    bool pending_for_reader() const;
    template <class Pred>
    bool wait_for(Lock& lock, Pred done, milliseconds bound);
    void control(uint8_t value);
    bool options_answered() const;

    mutable std::mutex mutex_;
    // The socket behind the signal that wakes the reader and the stall timer.
    const std::unique_ptr<SocketWatch> watch_;
    const int sock_;
    // A server that turns a client away often says why in plain text ("Port already in use"):
    // its first line, printable characters only, for the open error; empty when it said none.
    std::string server_said() const;

    const std::string where_;
    const Rfc2217Limits limits_;
    const bool paced_;
    std::string params_;
    std::string gone_reason_ = "connection closed by the server";

    Decoder decoder_;
    Negotiator negotiator_{kOptBinary, kOptSuppressGoAhead, kOptComPort};
    // Which of our WILL (DO/DONT came back) and DO (WILL/WONT came back) have been answered.
    bool local_answered_[256] = {};
    bool remote_answered_[256] = {};
    ComPortState state_;
    // Whole Telnet sequences, and at most the second half of one escaped 0xFF of data.
    std::vector<uint8_t> out_;
    ByteQueue inbox_{kInboxLimit + kReceiveChunk};
    std::vector<uint8_t> escaped_ = std::vector<uint8_t>(escaped_bound(SendBufferSizer::kMaxChunk));
    bool closed_ = false;
    bool reading_ = true;
    SendStallWatch stall_{limits_.stall};
    SendBufferSizer sizer_{Clock::now()};
    // Data goes out at the line's rate, a little ahead of it; the pacer also says when the
    // engine should try again.
    LinePacer pacer_;
    bool controls_answered_ = true;
    // SET-CONTROL commands sent; a server that answers them answers each once, in order.
    uint32_t controls_sent_ = 0;
    // The socket's SO_RCVLOWAT as the kit asked for it; the device's own waits use 1.
    size_t low_water_ = 1;
    bool signal_raised_ = false;  // the watch's signal shows on its read handle
    // Data bytes ever decoded into the inbox, and ever taken out of it (or dropped by a flush);
    // a break that came in behind the first break_at_ of them waits until they are taken.
    uint64_t decoded_total_ = 0;
    uint64_t handed_total_ = 0;
    bool break_pending_ = false;
    uint64_t break_at_ = 0;
};

std::string Rfc2217Device::server_said() const {
    std::string text;
    for (uint8_t c : inbox_.data()) {
        if (c == '\r' || c == '\n') {
            if (text.empty()) continue;
            break;
        }
        if (text.size() >= 80) break;
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return text.empty() ? std::string() : "; the server said: \"" + text + "\"";
}

bool Rfc2217Device::start(std::string& error) {
    Lock lock(mutex_);
    negotiator_.start(out_);
    push_out();
    if (!wait_for(
            lock, [this] { return options_answered(); }, kNegotiationWait)) {
        error = closed_ ? where_ + ": the server closed the connection during the negotiation"
                        : where_ +
                              ": no answer to the Telnet negotiation within 2.5 s "
                              "(not an RFC 2217 server?)";
        error += server_said();
        return false;
    }
    if (!negotiator_.local_enabled(kOptComPort)) {
        error = where_ + ": the server refused the COM-PORT option (not an RFC 2217 server?)" +
                server_said();
        return false;
    }

    append_com_port(out_, kSetLinestateMask, kLinestateMask);
    append_com_port(out_, kSetModemstateMask, kModemstateMask);
    append_com_port(out_, kSetControl, kControlDtrOn);
    append_com_port(out_, kSetControl, kControlRtsOn);
    append_com_port_u32(out_, kSetBaudrate, 0);
    append_com_port(out_, kSetDatasize, 0);
    append_com_port(out_, kSetParity, 0);
    append_com_port(out_, kSetStopsize, 0);
    push_out();
    if (!wait_for(
            lock, [this] { return state_.format_known(); }, kFormatWait)) {
        error = closed_ ? where_ + ": the server closed the connection"
                        : where_ +
                              ": the server did not report the line's rate and format "
                              "within 2.5 s";
        return false;
    }
    // A server answers in order, so DTR and RTS were answered by now if it answers them at all.
    controls_sent_ = 2;
    controls_answered_ = state_.control_replies > 0;
    if (!state_.modem_known)
        wait_for(
            lock, [this] { return state_.modem_known; }, kFirstModemStateWait);
    params_ = state_.line_params();
    return true;
}

bool Rfc2217Device::options_answered() const {
    return local_answered_[kOptComPort] && local_answered_[kOptBinary] &&
           remote_answered_[kOptBinary] && local_answered_[kOptSuppressGoAhead] &&
           remote_answered_[kOptSuppressGoAhead];
}

bool Rfc2217Device::set_input_low_water(size_t bytes) {
    Lock lock(mutex_);
    if (closed_) return false;
    if (bytes == low_water_) return true;
    if (!set_receive_low_water(sock_, bytes)) return false;
    low_water_ = bytes;
    return true;
}

template <class Pred>
bool Rfc2217Device::wait_for(Lock&, Pred done, milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    bool ok = true;
    // An answer is a few bytes: a low-water mark set for the kit would hide it until the bound.
    const bool lowered = low_water_ > 1 && !closed_ && set_receive_low_water(sock_, 1);
    while (!done()) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (closed_ || left <= 0) {
            ok = false;
            break;
        }
        // A full inbox is not read further: the socket would show readable at once, for ever.
        SocketReady ready = watch_->wait(may_receive(), !out_.empty(), static_cast<int>(left) + 1);
        if (ready.failed) {
            lose_connection();
            break;
        }
        if (ready.writable) push_out();
        if (ready.readable) receive_available();
        check_stall();
    }
    if (lowered && !closed_) set_receive_low_water(sock_, low_water_);
    if (pending_for_reader()) wake_reader();
    return ok && done();
}

bool Rfc2217Device::may_receive() const {
    return inbox_.size() < kInboxLimit && out_.size() < limits_.held_output;
}

void Rfc2217Device::receive_available() {
    uint8_t raw[kReceiveChunk];
    while (!closed_ && may_receive()) {
        SocketResult got = watch_->receive(raw, sizeof raw);
        if (got.kind == Io::kDone) {
            decode(raw, got.bytes);
        } else if (got.kind == Io::kWouldBlock) {
            break;
        } else {
            lose_connection();
        }
    }
    push_out();  // answers to what the server asked
    update_reading();
}

void Rfc2217Device::decode(const uint8_t* raw, size_t n) {
    size_t pos = 0;
    while (pos < n) {
        // Data is decoded straight into the inbox, which has room for all of one read.
        DecodeStep step =
            decoder_.decode(std::span<const uint8_t>(raw + pos, n - pos), inbox_.reserve(n - pos));
        inbox_.commit(step.produced);
        decoded_total_ += step.produced;
        pos += step.consumed;
        if (step.has_event) on_event(decoder_.event());
    }
}

void Rfc2217Device::on_event(const Event& event) {
    switch (event.kind) {
        case Event::Kind::kNegotiation:
            if (event.code == kDo || event.code == kDont) local_answered_[event.option] = true;
            if (event.code == kWill || event.code == kWont) remote_answered_[event.option] = true;
            negotiator_.on_negotiation(event.code, event.option, out_);
            break;
        case Event::Kind::kSubnegotiation:
            if (event.option != kOptComPort) break;
            state_.apply(event.payload);
            // The line's rate as the server last reported it.
            if (paced_) pacer_.set_rate(state_.chars_per_second());
            if (has(state_.line_bits, LineConditions::line_break)) {
                // Behind the data decoded so far: the kit is told once it has taken all of it.
                state_.line_bits &= ~LineConditions::line_break;
                if (!break_pending_) break_at_ = decoded_total_;
                break_pending_ = true;
            }
            break;
        case Event::Kind::kCommand:
            break;  // NOP and the like carry nothing for a serial line
    }
}

bool Rfc2217Device::push_out() {
    while (!out_.empty() && !closed_) {
        SocketResult sent = watch_->send(out_.data(), out_.size());
        if (sent.kind == Io::kDone && sent.bytes > 0) {
            out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(sent.bytes));
            note_sent(sent.bytes);
        } else if (sent.kind == Io::kWouldBlock) {
            note_refused();
            break;
        } else {
            lose_connection();
        }
    }
    if (!reading_) update_reading();
    return !closed_;
}

void Rfc2217Device::update_reading() {
    if (closed_) return;
    bool want =
        reading_ ? out_.size() < limits_.held_output : out_.size() < limits_.held_output / 2;
    if (want == reading_) return;
    // Paused, only a hang-up or an error still shows: the socket stays readable with the flood.
    if (watch_->watch_input(want)) reading_ = want;
    if (reading_) wake_reader();  // what waits in the socket is news again
}

void Rfc2217Device::note_sent(size_t bytes) {
    sizer_.sent(bytes);
    apply(stall_.sent());
}

void Rfc2217Device::note_refused() {
    sizer_.refused();
    // The socket is looked at once, when the wait begins.
    if (!stall_.blocked()) apply(stall_.refused(Clock::now(), unsent_bytes(sock_)));
}

void Rfc2217Device::check_stall() {
    if (!stall_.blocked() || closed_) return;
    const int unsent = unsent_bytes(sock_);
    apply(stall_.check(Clock::now(), unsent));
}

void Rfc2217Device::apply(SendStallWatch::Step step) {
    switch (step.kind) {
        case SendStallWatch::Step::Kind::kNothing:
            break;
        case SendStallWatch::Step::Kind::kArm:
            watch_->arm_timer(step.after);
            break;
        case SendStallWatch::Step::Kind::kDisarm:
            watch_->arm_timer(Clock::duration::zero());
            break;
        case SendStallWatch::Step::Kind::kLost:
            gone_reason_ = "the server takes none of our bytes";
            lose_connection();
            break;
    }
}

void Rfc2217Device::adapt_send_buffer() {
    const std::optional<size_t> target =
        sizer_.end_window(Clock::now(), pacer_.paced(), [this] { return unsent_bytes(sock_); });
    if (target && set_send_buffer(sock_, *target)) sizer_.applied(*target);
}

void Rfc2217Device::lose_connection() {
    if (closed_) return;
    closed_ = true;
    out_.clear();
    state_.modem_changed = true;  // DCD falls
    // A dead socket stays readable for ever; the device's signal reports the loss once.
    watch_->forget_socket();
    watch_->arm_timer(Clock::duration::zero());
    wake_reader();
}

void Rfc2217Device::wake_reader() {
    show_pending(true);
}

void Rfc2217Device::show_pending(bool on) {
    // The signal is a level: it is written or read only when it changes.
    if (on == signal_raised_) return;
    if (on)
        watch_->raise();
    else
        watch_->clear();
    signal_raised_ = on;
}

bool Rfc2217Device::pending_for_reader() const {
    return !inbox_.empty() || any(state_.line_bits) || state_.modem_changed || break_pending_;
}

LineInput Rfc2217Device::read(uint8_t* dst, size_t cap) {
    Lock lock(mutex_);
    // The timer runs only while bytes wait for the server (re-arming it clears what it had
    // counted), so an ordinary read costs no look at it.
    if (stall_.blocked() && watch_->take_timer()) check_stall();
    if (inbox_.size() < cap) receive_available();
    LineInput in;
    // A break is handed over with the last byte before it, and nothing after it comes along.
    size_t limit = cap;
    if (break_pending_)
        limit = handed_total_ >= break_at_ ? 0 : std::min<uint64_t>(cap, break_at_ - handed_total_);
    in.bytes = inbox_.take(dst, limit);
    handed_total_ += in.bytes;
    in.line_bits = state_.line_bits;
    state_.line_bits = LineConditions::none;
    if (break_pending_ && handed_total_ >= break_at_) {
        in.line_bits |= LineConditions::line_break;
        break_pending_ = false;
    }
    in.modem_changed = state_.modem_changed;
    state_.modem_changed = false;
    in.closed = closed_ && inbox_.empty() && !break_pending_;
    // Everything pending has been handed over (a loss included), except what did not fit.
    show_pending(!inbox_.empty() || break_pending_);
    return in;
}

ssize_t Rfc2217Device::write(const uint8_t* src, size_t n) {
    Lock lock(mutex_);
    check_stall();
    if (!push_out()) return -1;
    adapt_send_buffer();
    if (n == 0) return 0;
    const size_t allowed = pacer_.allow(n, Clock::now());
    // Chunk after chunk until the socket is full: a 15000-byte block then costs the engine one
    // pass instead of one pass (a poll and a wake-up of the program) per chunk.
    size_t total = 0;
    bool socket_full = !out_.empty();
    while (total < allowed && !socket_full) {
        size_t asked = std::min(allowed - total, sizer_.chunk());
        ssize_t taken = send_chunk(src + total, asked);
        if (taken < 0) return total > 0 ? static_cast<ssize_t>(total) : -1;
        total += static_cast<size_t>(taken);
        socket_full = static_cast<size_t>(taken) < asked || !out_.empty();
    }
    pacer_.took(total, allowed, Clock::now());
    if (socket_full) pacer_.output_full();
    return static_cast<ssize_t>(total);
}

int Rfc2217Device::output_retry_ms() const {
    Lock lock(mutex_);
    // Telnet bytes go as soon as the socket takes them.
    if (!out_.empty()) return -1;
    // A full socket shows on write_fd() once it takes more.
    return pacer_.write_retry_ms(Clock::now());
}

ssize_t Rfc2217Device::send_chunk(const uint8_t* src, size_t n) {
    // Only as much as the socket takes now: bytes parked here would look sent to the kit.
    const auto data = std::span<const uint8_t>(src, std::min(n, sizer_.chunk()));
    EscapeStep step = escape_data(data, escaped_);
    SocketResult sent = watch_->send(escaped_.data(), step.produced);
    if (sent.kind == Io::kWouldBlock) {
        note_refused();
        return 0;
    }
    if (sent.kind != Io::kDone) {
        lose_connection();
        return -1;
    }
    note_sent(sent.bytes);
    EscapedCut cut = escaped_cut(data.first(step.consumed), sent.bytes);
    if (!cut.half) return static_cast<ssize_t>(cut.whole);
    // The socket took half of an escaped 0xFF; the other half goes out first next time.
    out_.push_back(kIac);
    return static_cast<ssize_t>(cut.whole + 1);
}

ModemLines Rfc2217Device::modem_status() {
    Lock lock(mutex_);
    ModemLines bits = state_.modem_known ? state_.modem & kModemLines : kModemLines;
    if (closed_) bits &= ~ModemLines::dcd;
    return bits;
}

void Rfc2217Device::control(uint8_t value) {
    Lock lock(mutex_);
    if (closed_) return;
    append_com_port(out_, kSetControl, value);
    push_out();
    ++controls_sent_;
    if (!controls_answered_) return;
    // The answer comes behind whatever data the server sent first. A full inbox is not read
    // further until the kit takes it, and the kit waits for this call: the wait ends there, and
    // the answer is counted when it is read, so the next call waits for both.
    if (!wait_for(
            lock,
            [&] {
                return state_.control_replies >= controls_sent_ || inbox_.size() >= kInboxLimit;
            },
            kControlReplyWait) &&
        !closed_)
        controls_answered_ = false;  // this server does not answer them: never wait again
}

void Rfc2217Device::flush_input() {
    Lock lock(mutex_);
    // Like a tty's input flush: what has arrived and not been read is dropped, here and at the
    // server. Telnet sequences are still decoded, so no notification is lost.
    size_t dropped;
    do {
        receive_available();
        dropped = inbox_.size();
        inbox_.clear();
        handed_total_ = decoded_total_;
    } while (dropped >= kInboxLimit);
    if (closed_) return;
    append_com_port(out_, kPurgeData, kPurgeReceive);
    push_out();
    if (pending_for_reader()) wake_reader();
}

void Rfc2217Device::flush_output() {
    Lock lock(mutex_);
    if (closed_) return;
    append_com_port(out_, kPurgeData, kPurgeTransmit);
    push_out();
    pacer_.discard(Clock::now());
}

void Rfc2217Device::drain(int limit_ms) {
    Lock lock(mutex_);
    const auto deadline =
        Clock::now() + std::min<Clock::duration>(kDrainWait, milliseconds(limit_ms));
    while (push_out() && (!out_.empty() || unsent_bytes(sock_) > 0) && Clock::now() < deadline) {
        lock.unlock();
        std::this_thread::sleep_for(milliseconds(5));
        lock.lock();
    }
}

}  // namespace

std::unique_ptr<LineDevice> open_rfc2217_device(const std::string& host, const std::string& port,
                                                std::string& error, Rfc2217Limits limits,
                                                bool paced) {
    const std::string where = "rfc2217://" + host_port_text(host, port);
    int fd = connect_tcp(host, port, kConnectTimeoutMs, error);
    if (fd < 0) return nullptr;
    auto watch = make_socket_watch(fd, SocketWatchKind::kWithSignals, error);
    if (!watch) {
        error = where + ": " + error;
        return nullptr;
    }
    auto device = std::make_unique<Rfc2217Device>(std::move(watch), where, limits, paced);
    if (!device->start(error)) return nullptr;
    return device;
}

}  // namespace orva
