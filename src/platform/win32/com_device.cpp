#include "platform/win32/com_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/line_format.h"
#include "platform/win32/wait_handle.h"

namespace orva::win32 {

std::string comm_params_text(const CommSettings& settings) {
    // The DCB numbers parity in the letters' order; a stop code it does not know reads as one.
    const Parity parity =
        settings.parity <= kParitySpace ? static_cast<Parity>(settings.parity) : Parity::unknown;
    const StopBits stop = settings.stop_bits == kStopOneAndHalf ? StopBits::one_and_half
                          : settings.stop_bits == kStopTwo      ? StopBits::two
                                                                : StopBits::one;
    return line_format_text({settings.rate, parity, settings.byte_size, stop});
}

ComDevice::ComDevice(std::unique_ptr<CommApi> api, std::string name)
    : api_(std::move(api)), name_(std::move(name)) {}

ComDevice::~ComDevice() {
    if (!started_) return;
    end_event_wait();
    api_->cancel();
    finish_slot(IoSlot::Read, read_running_);
    finish_slot(IoSlot::Write, write_running_);
    finish_slot(IoSlot::Event, event_running_);
    api_->set_state(found_);
    if (have_timeouts_) api_->set_timeouts(found_timeouts_);
}

bool ComDevice::start(std::string& error) {
    if (!api_->get_state(found_)) {
        error = "cannot read the settings of " + name_ + " (error " +
                std::to_string(api_->last_error()) + ")";
        return false;
    }
    CommSettings raw = found_;
    if (raw.rate == 0) raw.rate = 2400;  // a line with no rate runs at 2400 bit/s
    raw.binary = true;
    raw.parity_check = raw.parity != kParityNone;
    raw.cts_flow = true;
    raw.dsr_flow = false;
    raw.dtr_control = kLineControlEnable;
    raw.rts_control = kLineControlEnable;
    raw.dsr_sensitivity = false;
    raw.xon_xoff_out = raw.xon_xoff_in = false;
    raw.error_char = raw.discard_null = raw.abort_on_error = false;
    if (!api_->set_state(raw)) {
        error = "cannot set raw mode on " + name_ + " (error " +
                std::to_string(api_->last_error()) + ")";
        return false;
    }
    started_ = true;
    CommSettings now;
    if (!api_->get_state(now)) now = raw;
    rate_ = now.rate;
    params_ = comm_params_text(now);
    // About 20 ms of line time per write: short enough that a CTS hold strands little in the
    // driver, long enough that a fast line is not written a few bytes at a time.
    write_piece_ = std::clamp<size_t>(rate_ / 500, 16, 1024);
    have_timeouts_ = api_->get_timeouts(found_timeouts_);
    // No time-outs at all: a read waits for its whole count, a write until it is sent. Reads ask
    // only for what is queued, or for one byte when waiting.
    api_->set_timeouts(CommTimeouts{});

    uint32_t lines = 0;
    modem_lines_ = api_->modem_status(lines);
    modem_events_ =
        modem_lines_ && api_->set_mask(kEvCts | kEvDsr | kEvRlsd | kEvRing | kEvBreak | kEvErr);
    LineInput ignored;
    rearm_events(ignored);
    start_read(1, ignored);
    return true;
}

void ComDevice::wait_objects(bool want_input, std::vector<void*>& out) const {
    if (want_input && !gone_) out.push_back(api_->wait_object(IoSlot::Read));
    if (write_running_) out.push_back(api_->wait_object(IoSlot::Write));
    if (event_running_) out.push_back(api_->wait_object(IoSlot::Event));
}

int ComDevice::read_fd() const {
    return handle_as_wait_id(api_->wait_object(IoSlot::Read));
}

int ComDevice::write_fd() const {
    return handle_as_wait_id(api_->wait_object(IoSlot::Write));
}

// A wait on the read and write descriptors does not see the modem event, so lines that can be
// read are also polled; the event then only reports a change early, at the next read.
int ComDevice::modem_poll_ms() const {
    return modem_lines_ ? 100 : -1;
}

void ComDevice::rearm_events(LineInput& in) {
    if (!modem_events_) return;
    if (event_running_) {
        IoResult result = api_->poll(IoSlot::Event);
        if (result.state == IoState::Pending) return;
        event_running_ = false;
        if (result.state == IoState::Done) in.modem_changed = true;
    }
    // One re-arm per call: an event that finishes at once is reported now and awaited anew at
    // the next read.
    IoResult result = api_->start_event_wait();
    if (result.state == IoState::Pending) {
        event_running_ = true;
    } else if (result.state == IoState::Done) {
        in.modem_changed = true;
    } else {
        modem_events_ = false;  // drivers (and Wine) that cannot wait for these events
    }
}

void ComDevice::take_read_result(const IoResult& result, LineInput& in) {
    read_running_ = false;
    if (result.state == IoState::Done) {
        in_pos_ = 0;
        in_len_ = result.count;
    } else if (api_->last_error() != kAbortedError) {
        gone_ = true;  // the device went away under the read
        in.closed = true;
        in.modem_changed = true;
    }
}

bool ComDevice::start_read(size_t n, LineInput& in) {
    n = std::clamp<size_t>(n, 1, in_.size());
    IoResult result = api_->start_read(in_.data(), n);
    if (result.state == IoState::Pending)
        read_running_ = true;
    else
        take_read_result(result, in);
    return result.state != IoState::Failed;
}

size_t ComDevice::take_line_status(LineInput& in) {
    CommErrors status;
    if (!api_->clear_error(status)) return 0;
    if (status.errors & (kErrorOverrun | kErrorRxOver)) in.line_bits |= LineConditions::overrun;
    if (status.errors & kErrorParity) in.line_bits |= LineConditions::parity;
    if (status.errors & kErrorFrame) in.line_bits |= LineConditions::framing;
    if (status.errors & kErrorBreak) in.line_bits |= LineConditions::line_break;
    return status.in_queue;
}

LineInput ComDevice::read(uint8_t* dst, size_t cap) {
    LineInput in;
    if (gone_) {
        in.closed = true;
        return in;
    }
    rearm_events(in);
    // The count is trusted only when no read runs. Wine serves a running read at our next call,
    // not as the bytes arrive, so the bytes it will take still count as queued; a read sized by
    // that count would wait for bytes that may never come.
    bool counted = !read_running_;
    size_t queued = take_line_status(in);
    while (!gone_) {
        if (in_pos_ < in_len_) {
            size_t k = std::min(cap - in.bytes, in_len_ - in_pos_);
            std::memcpy(dst + in.bytes, in_.data() + in_pos_, k);
            in.bytes += k;
            in_pos_ += k;
            if (in_pos_ < in_len_) break;  // the caller is full; the rest waits here
        }
        if (read_running_) {
            IoResult result = api_->poll(IoSlot::Read);
            if (result.state == IoState::Pending) break;
            take_read_result(result, in);
            continue;
        }
        if (in.bytes == cap) break;
        if (!counted) {
            counted = true;
            queued = take_line_status(in);
        }
        // Without anything queued this is the waiting read: it stays running until a byte comes.
        size_t wanted = queued;
        queued = 0;
        if (!start_read(wanted, in) || (wanted == 0 && read_running_)) break;
    }
    return in;
}

ssize_t ComDevice::write(const uint8_t* src, size_t n) {
    if (gone_) return -1;
    if (write_running_) {
        IoResult result = api_->poll(IoSlot::Write);
        if (result.state == IoState::Pending) return 0;
        write_running_ = false;
        if (result.state == IoState::Failed && api_->last_error() != kAbortedError) {
            gone_ = true;
            return -1;
        }
    }
    if (n == 0) return 0;
    size_t k = std::min(n, write_piece_);
    out_.assign(src, src + k);
    IoResult result = api_->start_write(out_.data(), k);
    if (result.state == IoState::Pending) {
        write_running_ = true;
    } else if (result.state == IoState::Failed) {
        gone_ = true;
        return -1;
    }
    return static_cast<ssize_t>(k);
}

ModemLines ComDevice::modem_status() {
    const ModemLines all = ModemLines::cts | ModemLines::dsr | ModemLines::dcd;
    if (gone_) return all & ~ModemLines::dcd;  // a line that is gone has no carrier
    uint32_t lines = 0;
    if (!modem_lines_ || !api_->modem_status(lines)) {
        modem_lines_ = false;
        return all;
    }
    ModemLines up = ModemLines::none;
    if (lines & kMsCts) up |= ModemLines::cts;
    if (lines & kMsDsr) up |= ModemLines::dsr;
    if (lines & kMsRing) up |= ModemLines::ring;
    if (lines & kMsRlsd) up |= ModemLines::dcd;
    return up;
}

// DTR and RTS cannot be set on some drivers (Wine's among them); the line then stays as it is.
void ComDevice::set_rts(bool on) {
    api_->escape(on ? Escape::SetRts : Escape::ClearRts);
}

void ComDevice::set_dtr(bool on) {
    api_->escape(on ? Escape::SetDtr : Escape::ClearDtr);
}

void ComDevice::set_break(bool on) {
    api_->set_break(on);
}

// A slot whose operation still runs is never started again: a second read on the same
// OVERLAPPED would leave the first one taking bytes into the buffer behind our back.
void ComDevice::finish_slot(IoSlot slot, bool& running) {
    if (!running) return;
    api_->cancel(slot);
    if (api_->finish(slot, 200).state != IoState::Pending) running = false;
}

// The handle's close waits for a modem-event wait that still runs, and on Wine no cancel ends
// one: setting the mask again does, there and on Windows. A driver that ignores that gets the
// cancel.
void ComDevice::end_event_wait() {
    if (!event_running_) return;
    api_->set_mask(0);
    if (api_->finish(IoSlot::Event, kEndWaitMs).state != IoState::Pending) {
        event_running_ = false;
        return;
    }
    finish_slot(IoSlot::Event, event_running_);
}

void ComDevice::flush_input() {
    api_->purge(kPurgeRxAbort | kPurgeRxClear);
    finish_slot(IoSlot::Read, read_running_);
    in_pos_ = in_len_ = 0;
    if (gone_ || read_running_) return;
    LineInput ignored;
    start_read(1, ignored);
}

void ComDevice::flush_output() {
    api_->purge(kPurgeTxAbort | kPurgeTxClear);
    finish_slot(IoSlot::Write, write_running_);
}

void ComDevice::drain(int limit_ms_left) {
    using Clock = std::chrono::steady_clock;
    CommErrors status;
    if (!api_->clear_error(status)) return;
    // Bounded: what is still queued at the line rate, plus a margin.
    long limit_ms = 1000;
    size_t queued = status.out_queue + (write_running_ ? out_.size() : 0);
    if (rate_ > 0) limit_ms += static_cast<long>(queued * 10 * 1000 / rate_);
    limit_ms = std::min<long>(limit_ms, limit_ms_left);
    auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (Clock::now() < deadline) {
        if (write_running_) {
            IoResult result = api_->finish(IoSlot::Write, 20);
            if (result.state != IoState::Pending) write_running_ = false;
            continue;
        }
        if (!api_->clear_error(status) || status.out_queue == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace orva::win32
