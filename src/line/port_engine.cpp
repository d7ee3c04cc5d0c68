#include "line/port_engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "line/inline_executor.h"
#include "line/input_pacer.h"
#include "line/modem_poller.h"
#include "line/poll_timeout.h"
#include "line/port_record.h"
#include "line/threaded_executor.h"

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

using Clock = EngineClock;

PortEngine::PortEngine(SerialPort& port, uint16_t rx_size, uint16_t tx_size)
    : port_(port), device_queue_(port.tx_device_queued.load()) {
    rx_.resize(rx_size);
    tx_.resize(tx_size);
    spill_.resize(4096);
    port_.rx_size = rx_size;
    port_.tx_size = tx_size;
    port_.rx_free = rx_size;
    port_.tx_free = tx_size;
    port_.tx_state = TransmitState::ring_empty;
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
    PortWork& work = *this;
    if (device_->read_fd() >= 0)
        executor_ = std::make_unique<ThreadedExecutor>(work);
    else
        executor_ = std::make_unique<InlineExecutor>(work);
    if (executor_->start(error)) return true;
    // Nothing half-started is left behind: without its thread the device would never be read.
    executor_.reset();
    device_.reset();
    return false;
}

void PortEngine::detach(int limit_ms) {
    if (executor_) executor_->stop();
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
        const bool waited = executor_->wait_for_room(device_->write_fd(), retry_ms < 0,
                                                     std::min(left, retry_ms < 0 ? 50 : retry_ms));
        if (!waited && tx_.count() == before) break;  // it took nothing, and will take nothing
        refresh_modem_locked();
    }
    // One bound for the whole close: a peer that takes nothing costs it once, not twice.
    if (!device_gone_) device_->drain(std::max(0, ms_until(deadline)));
    device_.reset();
    executor_.reset();
}

void PortEngine::clear_notification() {
    if (executor_) executor_->clear_notification();
}

bool PortEngine::service() {
    return executor_ && executor_->serve_pending();
}

bool PortEngine::pump_all() {
    std::lock_guard lock(mu_);
    if (!device_) return false;
    return pump_locked(true, true);
}

size_t PortEngine::queue_tx(const uint8_t* src, size_t n) {
    size_t taken;
    bool kick_needed;
    {
        std::lock_guard lock(mu_);
        taken = tx_.push(src, n);
        tx_queued_ += taken;
        if (taken) port_.tx_state.clear(TransmitState::ring_empty);
        update_tx_counters_locked();
        if (executor_) executor_->serve_locked(false, true);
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
        if (executor_) executor_->serve_locked(true, true);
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

void PortEngine::set_handshake(ModemLines mask) {
    // Only CTS, DSR and DCD can hold transmission; a mask with another line is ignored.
    if (any(mask & ~(ModemLines::cts | ModemLines::dsr | ModemLines::dcd))) return;
    {
        std::lock_guard lock(mu_);
        handshake_mask_ = mask;
        note_cts_hold_locked();
        if (executor_) executor_->serve_locked(false, true);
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
    executor_->run_command(lock, command);
}

void PortEngine::execute_now_locked(const DeviceCommand& command) {
    // A fake device: at once, on this thread, as the tests expect.
    execute(command);
    if (command.op == DeviceOp::FlushInput) {
        rx_.clear();
        port_.rx_free = static_cast<uint16_t>(rx_.space());
        set_ahead_of_break_locked(0);
    }
    commands_done_ = command.seq;
}

void PortEngine::hand_to_thread_locked(std::unique_lock<std::mutex>& lock,
                                       const DeviceCommand& command) {
    commands_.push_back(command);
    kick();
    command_done_.wait(lock, [&] { return commands_done_ >= command.seq; });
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
            if (in.bytes) port_.line_status.set(LineConditions::ring_full);
        } else {
            auto span = rx_.free_span();
            asked = span.size();
            in = call_device([&] { return device_->read(span.data(), asked); });
            rx_.commit(in.bytes);
            rx_arrived_ += in.bytes;
            if (in.bytes) date_move_locked(port_.input_moved_at);
            port_.rx_free = static_cast<uint16_t>(rx_.space());
        }
        if (any(in.line_bits)) note_line_bits_locked(in.line_bits);
        // A closed line's lines are read below, once its ring is empty.
        if (in.modem_changed && !in.closed) refresh_modem_locked();
        if (in.closed) {
            // The line is gone: nothing more arrives and nothing queued can leave.
            mark_gone_locked();
            tx_.clear();
            update_tx_counters_locked();
            refresh_modem_locked();
        }
        bool news = in.bytes || any(in.line_bits) || in.modem_changed || in.closed;
        // Data below the wake level is news nobody waits for: on a slow line every few bytes
        // would otherwise cost the program a wake-up while it waits for a whole block.
        // A ring that is full is news only when bytes came: a pass that read nothing must let
        // the program's wait block.
        bool urgent =
            any(in.line_bits) || in.modem_changed || in.closed || (in.bytes && rx_.space() == 0);
        changed |= urgent || (in.bytes && rx_.count() >= rx_wake_level_.load());
        // A short read means the device is empty for now; poll tells us when it is not. A
        // device stops a read at a break, and what follows it may wait there already.
        const bool stopped_at_break = has(in.line_bits, LineConditions::line_break);
        if (!news || in.closed || (in.bytes < asked && !stopped_at_break)) break;
    }
    return changed;
}

void PortEngine::note_line_bits_locked(LineConditions bits) {
    // A device hands over a break after the bytes that came before it and none after it, so the
    // ring holds just those now. The first break the program has not cleared keeps its place.
    if (has(bits, LineConditions::line_break) && !line_shows_break(port_))
        set_ahead_of_break_locked(rx_.count());
    port_.line_status.set(bits & kDeviceConditions);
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
    return any(handshake_mask_ & ~port_.modem_status.load());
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
    const TransmitState before = port_.tx_state.load();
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
    bool pending = device_ && !device_gone_ && (device_holds_output_ || device_queue_.busy());
    if (tx_.count() == 0 && !pending)
        port_.tx_state.set(TransmitState::ring_empty);
    else
        port_.tx_state.clear(TransmitState::ring_empty);
}

bool PortEngine::look_at_device_queue_locked() {
    size_t queued = 0;
    if (device_ && !device_gone_ && tx_.count() == 0 && !device_holds_output_)
        queued = device_->output_queued();
    const bool emptied = device_queue_.look(queued);
    port_.tx_device_queued.store(device_queue_.queued());
    update_tx_counters_locked();
    return emptied;
}

bool PortEngine::refresh_modem_locked() {
    return publish_modem_lines(port_, device_->modem_status(), handshake_mask_);
}

void PortEngine::note_cts_hold_locked() {
    note_cts_hold(port_, handshake_mask_);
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
    if (executor_) executor_->wake();
}

void PortEngine::io_loop(ThreadedExecutor& thread) {
    // The thread's own state from one pass to the next: only it uses these.
    InputPacer pacer(device_->mark_look_ms());
    // Due even while data flows, so that a busy line cannot hide a modem change.
    ModemPoller modem(device_->modem_poll_ms(), Clock::now());
    while (!thread.stopping()) {
        const int command_wait_ms = run_ready_commands();
        const WaitPlan plan = plan_wait(pacer, modem);
        const IoReady ready = thread.wait(
            plan.read && pacer.watches_input() ? device_->read_fd() : -1,
            plan.poll_write ? device_->write_fd() : -1, sooner(plan.timeout_ms, command_wait_ms));
        if (thread.stopping()) break;
        if (serve_wait(plan, ready, pacer, modem)) thread.notify();
    }
}

PortEngine::WaitPlan PortEngine::plan_wait(InputPacer& pacer, const ModemPoller& modem) {
    WaitPlan plan;
    int retry_ms = -1;
    int queue_look_ms;
    {
        std::lock_guard lock(mu_);
        queue_look_ms = device_queue_.busy() && !device_gone_ ? device_queue_.look_again_ms() : -1;
        plan.poll_modem = modem.active(device_gone_);
        plan.read = !device_gone_ && rts_on_ && (rx_.space() > 0 || !device_->flow_controlled());
        plan.write = wants_write_locked();
        if (plan.write) retry_ms = device_->output_retry_ms();
        // A device that holds its driver's queue short is retried on a timer: poll would show
        // it writable at once.
        plan.poll_write = plan.write && retry_ms < 0;
        thread_awaits_room_ = plan.poll_write;
        pacer.plan(*device_, plan.read, device_gone_, input_low_water_locked(), Clock::now());
        thread_holds_input_mark_ = pacer.holds_mark();
    }
    const auto now = Clock::now();
    int timeout_ms = plan.poll_modem ? modem.timeout_ms(now) : -1;
    timeout_ms = sooner(timeout_ms, pacer.timeout_ms(now));
    timeout_ms = sooner(timeout_ms, retry_ms);
    plan.timeout_ms = sooner(timeout_ms, queue_look_ms);
    return plan;
}

bool PortEngine::serve_wait(const WaitPlan& plan, const IoReady& ready, InputPacer& pacer,
                            ModemPoller& modem) {
    const InputPacer::Read input = pacer.after_wait(plan.read, ready, Clock::now());
    const bool writable = plan.write && (plan.poll_write ? ready.writable : true);
    std::unique_lock lock(mu_);
    thread_awaits_room_ = false;
    thread_holds_input_mark_ = false;
    pump_lock_ = &lock;
    const uint64_t arrived_before = rx_arrived_;
    bool changed = pump_locked(input.readable, writable);
    if (device_queue_.busy()) changed |= look_at_device_queue_locked();
    if (input.timed) pacer.after_timed_read(rx_arrived_ - arrived_before, Clock::now());
    if (plan.poll_modem && modem.due(Clock::now()) && !device_gone_ && refresh_modem_locked()) {
        changed = true;
        changed |= write_output_locked();  // CTS may have come back
    }
    pump_lock_ = nullptr;
    return changed;
}

}  // namespace orva
