#pragma once
// A scripted stand-in for the Win32 communications calls: input arrives when the test says so,
// writes can be held, and every control call is recorded.
//
// A running modem-event wait ends as Wine's does: only when the mask is set again (SetCommMask
// ends it with no events) or an event comes, never on a cancel; events_end_on_cancel gives it
// the cancel that Windows' drivers also honour. Closing the handle (the fake's end) with an
// operation still running is recorded: the real handle's close would wait for it.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/comm_api.h"

namespace orva::win32 {

class FakeCommApi : public CommApi {
  public:
    static constexpr uint32_t kNotSupported = 50;  // ERROR_NOT_SUPPORTED
    static constexpr uint32_t kAborted = 995;      // ERROR_OPERATION_ABORTED

    // What the test sets up.
    CommSettings found;
    bool get_state_works = true;
    bool set_state_works = true;
    bool modem_works = true;
    bool events_work = true;
    uint32_t modem_bits = kMsCts | kMsDsr | kMsRlsd;
    uint32_t pending_errors = 0;  // handed out by the next clear_error
    bool hold_writes = false;     // writes stay running until complete_write()
    // Windows' PurgeComm aborts running operations; Wine's only empties the queues.
    bool purge_aborts = true;
    // Windows serves a running read as bytes arrive. Wine serves it only at the caller's next
    // call into it, so until then the bytes that read will take still count as queued.
    bool reads_served_when_polled = false;
    bool events_end_on_mask = true;
    bool events_end_on_cancel = false;

    // What the device did; shared, so that it can be read after the device is gone.
    struct Record {
        std::vector<CommSettings> states_set;
        std::vector<CommTimeouts> timeouts_set;
        std::vector<std::string> controls;  // "DTR+", "RTS-", "BREAK+", "PURGE 10", ...
        std::vector<uint8_t> written;
        size_t largest_write = 0;
        int starts_while_running = 0;  // a slot started again before its operation finished
        // The calls that end operations, in order: "MASK <events>", "CANCEL", "CANCEL <slot>",
        // and "CLOSE" when the fake goes.
        std::vector<std::string> ending;
        std::vector<std::string> running_at_close;  // the slots whose operation still ran
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::vector<CommSettings>& states_set = record->states_set;
    std::vector<CommTimeouts>& timeouts_set = record->timeouts_set;
    std::vector<std::string>& controls = record->controls;
    std::vector<uint8_t>& written = record->written;
    size_t& largest_write = record->largest_write;
    size_t read_wanted = 0;  // the count of the read that is running, 0 if none

    ~FakeCommApi() override {
        record->ending.push_back("CLOSE");
        if (read_running_) record->running_at_close.push_back("read");
        if (write_running_) record->running_at_close.push_back("write");
        if (event_running_) record->running_at_close.push_back("event");
    }

    // Bytes reaching the driver's input queue; a running read that can now be served finishes.
    void arrive(const std::vector<uint8_t>& bytes) {
        queue_.insert(queue_.end(), bytes.begin(), bytes.end());
        if (!reads_served_when_polled) serve_read();
    }
    // The device disappears: the running read fails.
    void unplug(uint32_t error) {
        unplugged_ = error;
        if (read_running_) {
            read_running_ = false;
            read_ = {IoState::Failed, 0};
            read_finished_ = true;
        }
    }
    void complete_write() {
        if (!write_running_) return;
        write_running_ = false;
        write_finished_ = true;
    }
    void modem_event() {
        if (event_running_) {
            event_running_ = false;
            event_finished_ = true;
        }
    }
    bool read_running() const { return read_running_; }
    size_t queued() const { return queue_.size(); }

    bool get_state(CommSettings& out) override {
        if (!get_state_works) return fail(31);
        out = states_set.empty() ? found : states_set.back();
        return true;
    }
    bool set_state(const CommSettings& settings) override {
        if (!set_state_works) return fail(87);
        states_set.push_back(settings);
        return true;
    }
    bool get_timeouts(CommTimeouts& out) override {
        out = CommTimeouts{50, 0, 0, 0, 0};
        return true;
    }
    bool set_timeouts(const CommTimeouts& t) override {
        timeouts_set.push_back(t);
        return true;
    }
    bool escape(Escape function) override {
        static const char* kNames[] = {"DTR+", "DTR-", "RTS+", "RTS-"};
        controls.push_back(kNames[static_cast<int>(function)]);
        return modem_works || fail(kNotSupported);
    }
    bool set_break(bool on) override {
        controls.push_back(on ? "BREAK+" : "BREAK-");
        return true;
    }
    bool purge(uint32_t flags) override {
        controls.push_back("PURGE " + std::to_string(flags));
        if (flags & kPurgeRxClear) queue_.clear();
        if (!purge_aborts) return true;
        if (flags & kPurgeRxAbort) abort_read();
        if (flags & kPurgeTxAbort) abort_write();
        return true;
    }
    bool clear_error(CommErrors& out) override {
        out = {pending_errors, static_cast<uint32_t>(queue_.size()),
               write_running_ ? static_cast<uint32_t>(write_size_) : 0};
        pending_errors = 0;
        return true;
    }
    bool modem_status(uint32_t& out) override {
        if (!modem_works) return fail(kNotSupported);
        out = modem_bits;
        return true;
    }
    bool set_mask(uint32_t events) override {
        record->ending.push_back("MASK " + std::to_string(events));
        if (!events_work) return fail(87);
        if (event_running_ && events_end_on_mask) {
            event_running_ = false;
            event_ = {IoState::Done, 0};
            event_finished_ = true;
        }
        return true;
    }
    bool event_running() const { return event_running_; }

    IoResult start_read(uint8_t* buffer, size_t n) override {
        if (read_running_) ++record->starts_while_running;
        if (unplugged_) return {IoState::Failed, 0};
        read_buffer_ = buffer;
        read_wanted = n;
        read_running_ = true;
        read_finished_ = false;
        serve_read();
        if (read_finished_) {
            read_finished_ = false;
            read_wanted = 0;
            return read_;
        }
        return {IoState::Pending, 0};
    }
    IoResult start_write(const uint8_t* buffer, size_t n) override {
        if (write_running_) ++record->starts_while_running;
        written.insert(written.end(), buffer, buffer + n);
        largest_write = std::max(largest_write, n);
        write_size_ = n;
        if (!hold_writes) return {IoState::Done, static_cast<uint32_t>(n)};
        write_ = {IoState::Done, static_cast<uint32_t>(n)};
        write_running_ = true;
        write_finished_ = false;
        return {IoState::Pending, 0};
    }
    IoResult start_event_wait() override {
        if (!events_work) return {IoState::Failed, 0};
        event_running_ = true;
        event_finished_ = false;
        return {IoState::Pending, 0};
    }
    IoResult poll(IoSlot slot) override { return finish(slot, 0); }
    IoResult finish(IoSlot slot, uint32_t) override {
        switch (slot) {
            case IoSlot::Read:
                serve_read();
                return take(read_running_, read_finished_, read_);
            case IoSlot::Write:
                return take(write_running_, write_finished_, write_);
            default:
                return take(event_running_, event_finished_, event_);
        }
    }
    void cancel() override {
        record->ending.push_back("CANCEL");
        abort_read();
        abort_write();
        abort_event();
    }
    // Small values, as the system's handles are.
    void* wait_object(IoSlot slot) const override {
        return reinterpret_cast<void*>(static_cast<intptr_t>(0x100 + 4 * static_cast<int>(slot)));
    }
    uint32_t last_error() const override { return unplugged_ ? unplugged_ : error_; }

    void cancel(IoSlot slot) override {
        static const char* kNames[] = {"read", "write", "event"};
        record->ending.push_back(std::string("CANCEL ") + kNames[static_cast<int>(slot)]);
        if (slot == IoSlot::Read) abort_read();
        if (slot == IoSlot::Write) abort_write();
        if (slot == IoSlot::Event) abort_event();
    }

  private:
    void abort_read() {
        if (!read_running_) return;
        read_running_ = false;
        read_ = {IoState::Failed, 0};
        read_finished_ = true;
        error_ = kAborted;
    }
    void abort_write() {
        if (!write_running_) return;
        write_running_ = false;
        write_ = {IoState::Failed, 0};
        write_finished_ = true;
        error_ = kAborted;
    }
    void abort_event() {
        if (!event_running_ || !events_end_on_cancel) return;
        event_running_ = false;
        event_ = {IoState::Failed, 0};
        event_finished_ = true;
        error_ = kAborted;
    }
    bool fail(uint32_t code) {
        error_ = code;
        return false;
    }
    void serve_read() {
        if (!read_running_ || queue_.size() < read_wanted) return;
        for (size_t i = 0; i < read_wanted; ++i) {
            read_buffer_[i] = queue_.front();
            queue_.pop_front();
        }
        read_ = {IoState::Done, static_cast<uint32_t>(read_wanted)};
        read_running_ = false;
        read_finished_ = true;
    }
    IoResult take(bool running, bool& finished, IoResult& result) {
        if (running) return {IoState::Pending, 0};
        if (!finished) return {IoState::Done, 0};
        finished = false;
        if (&result == &read_) read_wanted = 0;
        return result;
    }

    std::deque<uint8_t> queue_;
    uint8_t* read_buffer_ = nullptr;
    bool read_running_ = false, read_finished_ = false;
    bool write_running_ = false, write_finished_ = false;
    bool event_running_ = false, event_finished_ = false;
    IoResult read_, write_, event_{IoState::Done, kEvCts};
    size_t write_size_ = 0;
    uint32_t error_ = 0;
    uint32_t unplugged_ = 0;
};

}  // namespace orva::win32
