#include "line/port_engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "line/serial_port.h"

namespace orva {

void ByteRing::resize(size_t size) {
    data_.assign(size, 0);
    clear();
}

std::span<uint8_t> ByteRing::free_span() {
    if (count_ == data_.size()) return {};  // full, or a ring of no size
    size_t end = (start_ + count_) % data_.size();
    size_t limit = end >= start_ ? data_.size() : start_;
    if (count_ == 0) {
        start_ = end = 0;  // an empty ring restarts at 0 so that reads get the longest span
        limit = data_.size();
    }
    return {data_.data() + end, limit - end};
}

void ByteRing::commit(size_t n) {
    count_ += n;
}

std::span<const uint8_t> ByteRing::data_span() const {
    if (count_ == 0) return {};
    return {data_.data() + start_, std::min(count_, data_.size() - start_)};
}

void ByteRing::consume(size_t n) {
    if (n == 0) return;
    start_ = (start_ + n) % data_.size();
    count_ -= n;
    if (count_ == 0 && !keep_start_) start_ = 0;
}

size_t ByteRing::push(const uint8_t* src, size_t n) {
    size_t done = 0;
    while (done < n) {
        auto span = free_span();
        if (span.empty()) break;
        size_t k = std::min(span.size(), n - done);
        std::memcpy(span.data(), src + done, k);
        commit(k);
        done += k;
    }
    return done;
}

size_t ByteRing::pop(uint8_t* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
        auto span = data_span();
        if (span.empty()) break;
        size_t k = std::min(span.size(), n - done);
        std::memcpy(dst + done, span.data(), k);
        consume(k);
        done += k;
    }
    return done;
}

namespace {

// A mark kept on a timer (a tty's, past what VMIN holds) reads at most about a tenth of a
// second at 115200 bit/s at a time: the tty's own 4 KiB buffer stays far from full, where its
// flow control would hold the far end. A mark the device holds itself is bounded only by what
// the device can hold (VMIN's 255 bytes, a socket's buffer): what waits below it costs nothing.
constexpr size_t kBatchCap = 1024;
// How long news below the mark may wait, unless the device asks for longer, and how often a
// mark kept on a timer is read: a break, a hang-up or a tail is still seen inside one 55 ms
// tick, and a tty's own buffer (4 KiB past its flip buffers) is far from full at the rates
// where the timer is the shorter.
constexpr int kLowWaterPollMs = 50;
constexpr int kBatchLookMs = kLowWaterPollMs;
constexpr int kOutrunningLooks = 3;
// How often a device queue that still holds bytes is looked at: the system tells no one when
// it empties, and a drain wait should end within a few milliseconds of it. A queue that does
// not move (a line held by its handshake) is looked at less and less often.
constexpr int kDeviceQueueLookMs = 10;
constexpr int kStillQueueLookMs = 160;

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point when) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 60000)) : 0;
}

// The shorter of two poll timeouts, where -1 is no bound.
int sooner(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

}  // namespace

PortEngine::PortEngine(SerialPort& port, uint16_t rx_size, uint16_t tx_size) : port_(port) {
    rx_.resize(rx_size);
    tx_.resize(tx_size);
    spill_.resize(4096);
    port_.rx_size = rx_size;
    port_.tx_size = tx_size;
    port_.rx_free = rx_size;
    port_.tx_free = tx_size;
    port_.tx_state = kTxRingEmpty;
}

PortEngine::~PortEngine() {
    if (device_) detach(0);
}

bool PortEngine::attach(std::unique_ptr<LineDevice> device, std::string& error) {
    std::lock_guard lock(mu_);
    device_ = std::move(device);
    device_gone_ = false;
    rts_on_ = true;
    commands_.clear();
    // Before the thread starts, this is the only thread there is.
    device_->set_dtr(true);
    device_->set_rts(true);
    device_holds_output_ = device_->output_pending();
    refresh_modem_locked();
    inline_ = device_->read_fd() < 0;
    if (inline_) return true;
    waiter_ = make_io_waiter(error);
    if (waiter_) notify_ = make_wakeup(error);
    if (waiter_ && notify_) {
        stop_ = false;
        try {
            thread_ = std::thread([this] { thread_main(); });
            return true;
        } catch (const std::system_error& failure) {
            error = std::string("no I/O thread: ") + failure.what();
        }
    }
    // Nothing half-started is left behind: without its thread the device would never be read.
    waiter_.reset();
    notify_.reset();
    device_.reset();
    inline_ = true;
    return false;
}

void PortEngine::detach(int limit_ms) {
    if (thread_.joinable()) {
        stop_ = true;
        kick();
        thread_.join();
    }
    std::unique_lock lock(mu_);
    if (!device_) return;
    // Hand over what is still queued (the last answer of a run, for instance), within a bound.
    auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (!device_gone_ && wants_write_locked()) {
        size_t before = tx_.count();
        write_output_locked();
        if (!wants_write_locked()) break;
        int left = ms_until(deadline);
        if (left <= 0) break;
        const int retry_ms = device_->output_retry_ms();
        if (device_->write_fd() >= 0 && waiter_) {
            waiter_->wait(-1, retry_ms < 0 ? device_->write_fd() : -1,
                          std::min(left, retry_ms < 0 ? 50 : retry_ms));
        } else if (tx_.count() == before) {
            break;  // an inline device that takes nothing more will not change its mind
        }
        refresh_modem_locked();
    }
    // One bound for the whole close: a peer that takes nothing costs it once, not twice.
    if (!device_gone_) device_->drain(std::max(0, ms_until(deadline)));
    device_.reset();
    waiter_.reset();
    notify_.reset();
    inline_ = true;
}

void PortEngine::clear_notification() {
    if (notify_) notify_->clear();
}

bool PortEngine::service() {
    std::lock_guard lock(mu_);
    if (!device_ || !inline_) return false;
    return pump_locked(true, true);
}

size_t PortEngine::queue_tx(const uint8_t* src, size_t n) {
    size_t taken;
    bool kick_needed;
    {
        std::lock_guard lock(mu_);
        taken = tx_.push(src, n);
        tx_queued_ += taken;
        if (taken) port_.tx_state.fetch_and(static_cast<uint8_t>(~kTxRingEmpty));
        update_tx_counters_locked();
        if (inline_ && device_) pump_locked(false, true);
        // A thread that waits for the device to take more writes these bytes when it does: a
        // kick would only wake it to find the device still full.
        kick_needed = taken && !thread_awaits_room_;
    }
    if (kick_needed) kick();
    return taken;
}

int PortEngine::take_byte() {
    uint8_t byte;
    return take_bytes(&byte, 1) == 1 ? byte : -1;
}

size_t PortEngine::take_bytes(uint8_t* dst, size_t n) {
    bool was_full;
    size_t got;
    {
        std::lock_guard lock(mu_);
        if (inline_ && device_) pump_locked(true, true);
        was_full = rx_.space() == 0;
        got = rx_.pop(dst, n);
        port_.rx_free = static_cast<uint16_t>(rx_.space());
        if (rx_ahead_of_break_)
            set_ahead_of_break_locked(rx_ahead_of_break_ - std::min(got, rx_ahead_of_break_));
    }
    // A flow-controlled device is not read while the ring is full: tell the thread there is room.
    if (was_full && got) kick();
    return got;
}

void PortEngine::flush_rx() {
    {
        std::unique_lock lock(mu_);
        await_device_call(lock);
        rx_.clear();
        port_.rx_free = static_cast<uint16_t>(rx_.space());
        set_ahead_of_break_locked(0);
    }
    // The thread empties the ring again after the device: it may have read more meanwhile.
    run_command(DeviceOp::FlushInput, true);
}

void PortEngine::flush_tx() {
    std::unique_lock lock(mu_);
    await_device_call(lock);
    tx_.clear();
    update_tx_counters_locked();
}

void PortEngine::abandon_output() {
    {
        std::unique_lock lock(mu_);
        await_device_call(lock);
        tx_.clear();
        update_tx_counters_locked();
    }
    run_command(DeviceOp::DiscardOutput, true);
}

void PortEngine::set_handshake(uint8_t mask) {
    if (mask & ~(kModemCts | kModemDsr | kModemDcd)) return;  // an unknown line: ignored
    {
        std::lock_guard lock(mu_);
        handshake_mask_ = mask;
        note_cts_hold_locked();
        if (inline_ && device_) pump_locked(false, true);
    }
    kick();
}

void PortEngine::set_rts(bool on) {
    {
        // The thread stops reading at once; what the far end sends meanwhile waits in the device.
        std::lock_guard lock(mu_);
        rts_on_ = on;
    }
    run_command(DeviceOp::SetRts, on);
}

void PortEngine::set_break(bool on) {
    run_command(DeviceOp::SetBreak, on);
}

void PortEngine::run_command(DeviceOp op, bool on) {
    std::unique_lock lock(mu_);
    if (!device_ || device_gone_) return;
    const uint64_t seq = ++commands_given_;
    DeviceCommand command{op, on, tx_queued_,
                          Clock::now() + std::chrono::milliseconds(kCommandOrderLimitMs), seq};
    if (inline_) {
        // A fake device: at once, on this thread, as the tests expect.
        execute(command);
        if (op == DeviceOp::FlushInput) {
            rx_.clear();
            port_.rx_free = static_cast<uint16_t>(rx_.space());
            set_ahead_of_break_locked(0);
        }
        commands_done_ = seq;
        return;
    }
    commands_.push_back(command);
    kick();
    command_done_.wait(lock, [&] { return commands_done_ >= seq; });
}

void PortEngine::execute(const DeviceCommand& command) {
    switch (command.op) {
        case DeviceOp::SetRts:
            device_->set_rts(command.on);
            break;
        case DeviceOp::SetBreak:
            device_->set_break(command.on);
            break;
        case DeviceOp::FlushInput:
            device_->flush_input();
            break;
        case DeviceOp::DiscardOutput:
            device_->flush_output();
            break;
    }
}

bool PortEngine::command_ready_locked(const DeviceCommand& command) const {
    if (command.op != DeviceOp::SetBreak || device_gone_) return true;
    const bool preceding_left = tx_queued_ - tx_.count() >= command.after_tx;
    return preceding_left || transmit_held_locked() || Clock::now() >= command.order_limit;
}

int PortEngine::run_ready_commands() {
    for (;;) {
        DeviceCommand command;
        bool skip;
        {
            std::lock_guard lock(mu_);
            if (commands_.empty()) return -1;
            command = commands_.front();
            if (!command_ready_locked(command)) return std::max(1, ms_until(command.order_limit));
            skip = device_gone_;
        }
        // Without the mutex: a device may take its time over a command (a network round trip),
        // and only this thread touches it.
        if (!skip) execute(command);
        {
            std::lock_guard lock(mu_);
            commands_.pop_front();
            if (command.op == DeviceOp::FlushInput) {
                rx_.clear();
                port_.rx_free = static_cast<uint16_t>(rx_.space());
                set_ahead_of_break_locked(0);
            }
            if (!device_gone_) {
                device_holds_output_ = device_->output_pending();
                look_at_device_queue_locked();  // an output discard empties it
            }
            commands_done_ = command.seq;
        }
        command_done_.notify_all();
    }
}

template <class Call>
auto PortEngine::call_device(Call&& call) {
    // Only this thread touches the device, and no ring is cleared meanwhile: the program queues
    // and takes bytes while the system call runs instead of waiting for it on the lock.
    if (!pump_lock_) return call();
    device_call_under_way_ = true;
    rx_.keep_start(true);
    pump_lock_->unlock();
    auto result = call();
    pump_lock_->lock();
    rx_.keep_start(false);
    device_call_under_way_ = false;
    device_call_done_.notify_all();
    return result;
}

void PortEngine::await_device_call(std::unique_lock<std::mutex>& lock) {
    ++device_call_awaited_;
    device_call_done_.wait(lock, [this] { return !device_call_under_way_; });
    if (--device_call_awaited_ == 0) device_call_done_.notify_all();
}

void PortEngine::yield_to_flushes_locked() {
    // A flush that waits for the thread's call goes first: the thread then starts its next
    // call from the rings as the flush left them.
    if (pump_lock_ && device_call_awaited_)
        device_call_done_.wait(*pump_lock_, [this] { return device_call_awaited_ == 0; });
}

bool PortEngine::pump_locked(bool readable, bool writable) {
    bool changed = false;
    if (readable) changed |= read_input_locked();
    if (writable || wants_write_locked()) changed |= write_output_locked();
    return changed;
}

bool PortEngine::read_input_locked() {
    if (device_gone_) return false;
    bool changed = false;
    for (int round = 0; round < 4; ++round) {
        yield_to_flushes_locked();
        // While RTS is low the far end is asked to hold; what it sends anyway waits in the
        // device. It may have fallen during the call before.
        if (!rts_on_) break;
        LineInput in;
        size_t asked;
        if (rx_.space() == 0) {
            if (device_->flow_controlled()) break;
            asked = spill_.size();
            in = call_device([&] { return device_->read(spill_.data(), asked); });
            if (in.bytes) port_.line_status.fetch_or(kLineRingFull);
        } else {
            auto span = rx_.free_span();
            asked = span.size();
            in = call_device([&] { return device_->read(span.data(), asked); });
            rx_.commit(in.bytes);
            rx_arrived_ += in.bytes;
            if (in.bytes) date_move_locked(port_.input_moved_at);
            port_.rx_free = static_cast<uint16_t>(rx_.space());
        }
        if (in.line_bits) note_line_bits_locked(in.line_bits);
        // A closed line's lines are read below, once its ring is empty.
        if (in.modem_changed && !in.closed) refresh_modem_locked();
        if (in.closed) {
            // The line is gone: nothing more arrives and nothing queued can leave.
            mark_gone_locked();
            tx_.clear();
            update_tx_counters_locked();
            refresh_modem_locked();
        }
        bool news = in.bytes || in.line_bits || in.modem_changed || in.closed;
        // Data below the wake level is news nobody waits for: on a slow line every few bytes
        // would otherwise cost the program a wake-up while it waits for a whole block.
        // A ring that is full is news only when bytes came: a pass that read nothing must let
        // the program's wait block.
        bool urgent =
            in.line_bits || in.modem_changed || in.closed || (in.bytes && rx_.space() == 0);
        changed |= urgent || (in.bytes && rx_.count() >= rx_wake_level_.load());
        // A short read means the device is empty for now; poll tells us when it is not. A
        // device stops a read at a break, and what follows it may wait there already.
        const bool stopped_at_break = (in.line_bits & kLineBreak) != 0;
        if (!news || in.closed || (in.bytes < asked && !stopped_at_break)) break;
    }
    return changed;
}

void PortEngine::note_line_bits_locked(uint8_t bits) {
    // A device hands over a break after the bytes that came before it and none after it, so the
    // ring holds just those now. The first break the program has not cleared keeps its place.
    if ((bits & kLineBreak) && !(port_.line_status.load() & kLineBreak))
        set_ahead_of_break_locked(rx_.count());
    port_.line_status.fetch_or(bits & (kLineOverrun | kLineParity | kLineFraming | kLineBreak));
}

void PortEngine::set_ahead_of_break_locked(size_t n) {
    rx_ahead_of_break_ = n;
    port_.rx_before_break = static_cast<uint16_t>(n);
}

void PortEngine::date_move_locked(std::atomic<int64_t>& at) {
    // Before the ring's count is published, so that whoever sees the count sees the date.
    if (port_.clock) at.store(port_.clock->now());
}

void PortEngine::mark_gone_locked() {
    if (device_gone_) return;
    device_gone_ = true;
    // Written before the flag is raised: whoever sees the flag may read the reason.
    port_.gone_reason = device_->gone_reason();
    port_.line_gone.store(true, std::memory_order_release);
}

bool PortEngine::transmit_held_locked() const {
    return (handshake_mask_ & ~port_.modem_status.load()) != 0;
}

bool PortEngine::wants_write_locked() const {
    if (!device_ || device_gone_) return false;
    if (device_->output_pending()) return true;
    return tx_.count() > 0 && !transmit_held_locked();
}

bool PortEngine::write_output_locked() {
    if (!device_ || device_gone_) return false;
    bool changed = false;
    bool moved = false;
    uint8_t before = port_.tx_state.load();
    if (transmit_held_locked()) {
        if (device_->output_pending()) {
            static const uint8_t none = 0;
            if (device_->write(&none, 0) < 0) mark_gone_locked();
        }
    } else {
        for (;;) {
            yield_to_flushes_locked();
            // A handshake set during the call before holds what is left from here on.
            if (tx_.count() == 0 || transmit_held_locked()) break;
            auto span = tx_.data_span();
            ssize_t taken = call_device([&] { return device_->write(span.data(), span.size()); });
            if (taken < 0) {
                mark_gone_locked();
                break;
            }
            if (taken == 0) break;
            tx_.consume(static_cast<size_t>(taken));
            moved = true;
            date_move_locked(port_.output_moved_at);
            if (static_cast<size_t>(taken) < span.size()) break;
        }
        if (!device_gone_ && tx_.count() == 0 && device_->output_pending()) {
            static const uint8_t none = 0;
            if (device_->write(&none, 0) < 0) mark_gone_locked();
        }
    }
    if (device_gone_) {
        tx_.clear();
        // The ring reads empty before the lost carrier shows: whoever sees the carrier gone
        // finds nothing left waiting for the line.
        update_tx_counters_locked();
        refresh_modem_locked();
        changed = true;
    } else {
        device_holds_output_ = device_->output_pending();
        look_at_device_queue_locked();
    }
    // Room below the level is news nobody waits for: the program waits for a whole block.
    const size_t level = std::min<size_t>(tx_wake_level_.load(), tx_.size());
    if (moved && tx_.space() >= level) changed = true;
    return changed || port_.tx_state.load() != before;
}

void PortEngine::update_tx_counters_locked() {
    port_.tx_free = static_cast<uint16_t>(tx_.space());
    bool pending = device_ && !device_gone_ && (device_holds_output_ || device_queue_busy_);
    if (tx_.count() == 0 && !pending)
        port_.tx_state.fetch_or(kTxRingEmpty);
    else
        port_.tx_state.fetch_and(static_cast<uint8_t>(~kTxRingEmpty));
}

bool PortEngine::look_at_device_queue_locked() {
    const bool was_busy = device_queue_busy_;
    size_t queued = 0;
    if (device_ && !device_gone_ && tx_.count() == 0 && !device_holds_output_)
        queued = device_->output_queued();
    device_queue_busy_ = queued > 0;
    const auto count = static_cast<uint32_t>(std::min<size_t>(queued, UINT32_MAX));
    const bool moved = port_.tx_device_queued.exchange(count) != count;
    queue_look_ms_ = moved ? kDeviceQueueLookMs : std::min(2 * queue_look_ms_, kStillQueueLookMs);
    update_tx_counters_locked();
    return was_busy && !device_queue_busy_;
}

bool PortEngine::refresh_modem_locked() {
    uint8_t status = device_->modem_status();
    uint8_t old = port_.modem_status.exchange(status);
    if (status & kModemDcd)
        port_.line_status.fetch_and(static_cast<uint8_t>(~kLineNoCarrier));
    else
        port_.line_status.fetch_or(kLineNoCarrier);
    note_cts_hold_locked();
    return status != old;
}

void PortEngine::note_cts_hold_locked() {
    // Set from the lines and the handshake alone, wherever a device tells of a change (a poll,
    // a server's notice, a comm event) and whether or not bytes were waiting then: a hold that
    // began before anything was queued is a hold all the same.
    if ((handshake_mask_ & kModemCts) && !(port_.modem_status.load() & kModemCts))
        port_.tx_state.fetch_or(kTxHeldByCts);
    else
        port_.tx_state.fetch_and(static_cast<uint8_t>(~kTxHeldByCts));
}

void PortEngine::set_tx_wake_level(uint16_t n) {
    tx_wake_level_ = n == 0 ? 1 : n;
}

void PortEngine::set_rx_wake_level(uint16_t n) {
    uint16_t level = n == 0 ? 1 : n;
    bool kick_needed;
    {
        // Under the lock the thread sets its mark with: it sees the new level, or we see its mark.
        std::lock_guard lock(mu_);
        uint16_t old = rx_wake_level_.exchange(level);
        // A lower level may leave the thread asleep behind a mark meant for the old one.
        kick_needed = level < old && thread_holds_input_mark_;
    }
    if (kick_needed) kick();
}

size_t PortEngine::input_low_water_locked() const {
    // Only while the program waits for more than the ring has, and never for more than
    // completes the wait or fits in the ring: what is below the mark waits in the device (the
    // far end, or a tty's own buffer) until the short poll finds news there.
    size_t level = rx_wake_level_.load();
    if (device_gone_ || !rts_on_ || rx_.count() >= level) return 1;
    return std::max<size_t>(1, std::min(level - rx_.count(), rx_.space()));
}

void PortEngine::kick() {
    if (waiter_) waiter_->wake();
}

void PortEngine::notify() {
    if (notify_) notify_->raise();
}

IoReady PortEngine::wait_for_device(bool want_read, bool want_write, int timeout_ms) {
    return waiter_->wait(want_read ? device_->read_fd() : -1, want_write ? device_->write_fd() : -1,
                         timeout_ms);
}

void PortEngine::thread_main() {
    const int modem_poll_ms = device_->modem_poll_ms();
    const int device_look_ms = device_->mark_look_ms();
    const int mark_look_ms = device_look_ms >= 0 ? device_look_ms : kLowWaterPollMs;
    size_t low_water = 1;
    bool low_water_held = false;  // the device honours a mark above 1 right now
    // Set while a mark larger than the device can hold is kept on a timer: when to read.
    bool batching = false;
    Clock::time_point batch_start{}, batch_due{};
    double batch_bytes_per_ms = 0;  // what the line's rate brings
    // A timed read found far more than the rate brings (an unpaced pty, an emulator's port):
    // the line's rate says nothing about its pace, and it is watched as any other from then on.
    bool line_outruns_rate = false;
    // Timed reads in a row that found far more than the rate brings: a cable or a driver that
    // was kept from running catches up in one burst, a line that outruns its rate does so at
    // every look.
    int outrunning_looks = 0;
    // Due even while data flows, so that a busy line cannot hide a modem change.
    auto next_modem_poll = Clock::now() + std::chrono::milliseconds(std::max(modem_poll_ms, 0));
    while (!stop_) {
        const int command_wait_ms = run_ready_commands();
        bool want_read, want_write, polling_modem;
        int queue_look_ms;
        int retry_ms = -1;
        {
            std::lock_guard lock(mu_);
            queue_look_ms = device_queue_busy_ && !device_gone_ ? queue_look_ms_ : -1;
            polling_modem = modem_poll_ms >= 0 && !device_gone_;
            want_read =
                !device_gone_ && rts_on_ && (rx_.space() > 0 || !device_->flow_controlled());
            want_write = wants_write_locked();
            if (want_write) retry_ms = device_->output_retry_ms();
            thread_awaits_room_ = want_write && retry_ms < 0;
            // A line that outruns its rate has bytes at every look: a mark would only make a
            // tty hand them out 64 bytes a read.
            size_t wanted = want_read && !line_outruns_rate ? input_low_water_locked() : 1;
            const size_t batch_bytes = std::min(wanted, kBatchCap);
            const int batch_ms = want_read ? device_->input_batch_ms(batch_bytes) : -1;
            if (batch_ms < 0) {
                batching = false;
            } else {
                // The device then reads everything at once, and is not watched for input.
                if (!batching) {
                    const int look_ms = std::clamp(batch_ms, 1, kBatchLookMs);
                    batch_start = Clock::now();
                    batch_due = batch_start + std::chrono::milliseconds(look_ms);
                    batch_bytes_per_ms = static_cast<double>(batch_bytes) / std::max(batch_ms, 1);
                }
                wanted = 1;
                batching = true;
            }
            if (device_gone_) {
                low_water = 1;
                low_water_held = false;
            } else if (wanted != low_water) {
                bool held = device_->set_input_low_water(wanted);
                low_water = wanted;
                low_water_held = held && wanted > 1;
            }
            thread_holds_input_mark_ = low_water_held || batching;
        }
        // Below the mark, only the timeout shows a short tail or a break that came alone.
        int timeout_ms = polling_modem ? ms_until(next_modem_poll) : -1;
        if (low_water_held) timeout_ms = sooner(timeout_ms, mark_look_ms);
        if (batching) timeout_ms = sooner(timeout_ms, std::max(0, ms_until(batch_due)));
        // A device that holds its driver's queue short is retried on a timer: poll would show
        // it writable at once.
        const bool poll_write = want_write && retry_ms < 0;
        timeout_ms = sooner(timeout_ms, retry_ms);
        timeout_ms = sooner(timeout_ms, queue_look_ms);
        const IoReady ready = wait_for_device(want_read && !batching, poll_write,
                                              sooner(timeout_ms, command_wait_ms));
        if (stop_) break;
        bool readable = want_read && (ready.readable || (ready.timed_out && low_water_held));
        bool timed_read = false;
        if (batching && Clock::now() >= batch_due) {
            readable = want_read;
            batching = false;
            timed_read = true;
        }
        bool writable = want_write && (poll_write ? ready.writable : true);
        bool changed;
        {
            std::unique_lock lock(mu_);
            thread_awaits_room_ = false;
            thread_holds_input_mark_ = false;
            pump_lock_ = &lock;
            const uint64_t arrived_before = rx_arrived_;
            changed = pump_locked(readable, writable);
            if (device_queue_busy_) changed |= look_at_device_queue_locked();
            if (timed_read) {
                // Against the time the bytes had, not the time planned: a thread that the
                // system kept from running finds more waiting, and that says nothing of the
                // line.
                const double had_ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - batch_start).count();
                const double brought = static_cast<double>(rx_arrived_ - arrived_before);
                if (brought <= 2 * batch_bytes_per_ms * had_ms + 64)
                    outrunning_looks = 0;
                else if (++outrunning_looks >= kOutrunningLooks)
                    line_outruns_rate = true;
            }
            if (polling_modem && Clock::now() >= next_modem_poll) {
                next_modem_poll = Clock::now() + std::chrono::milliseconds(modem_poll_ms);
                if (!device_gone_ && refresh_modem_locked()) {
                    changed = true;
                    changed |= write_output_locked();  // CTS may have come back
                }
            }
            pump_lock_ = nullptr;
        }
        if (changed) notify();
    }
}

}  // namespace orva
