// The communications calls on one overlapped COM handle.
#include <windows.h>

#include <memory>

#include "platform/win32/com_device.h"
#include "platform/win32/comm_api.h"
#include "platform/win32/wide_text.h"
#include "platform/win32/win32_error_text.h"

namespace orva::win32 {
namespace {

class Win32CommApi : public CommApi {
  public:
    explicit Win32CommApi(HANDLE handle) : handle_(handle) {
        // Manual-reset events, set when the slot's operation finishes and reset when the next
        // starts. The write's starts set: with no write running, the port takes more.
        for (auto& slot : slots_) {
            slot.overlapped = {};
            BOOL set = &slot == &slots_[1];
            slot.overlapped.hEvent = CreateEventW(nullptr, TRUE, set, nullptr);
        }
    }

    // What still runs is ended first: the mask ends a modem-event wait (on Wine nothing else
    // does), the cancel the rest. Each is waited for within a bound; one that outlives it keeps
    // its OVERLAPPED and result, which the driver may still write, for the process's life.
    ~Win32CommApi() override {
        if (slots_[2].running) SetCommMask(handle_, 0);
        CancelIoEx(handle_, nullptr);
        bool outlived = false;
        for (auto& slot : slots_) {
            if (slot.running &&
                WaitForSingleObject(slot.overlapped.hEvent, kCloseWaitMs) != WAIT_OBJECT_0)
                outlived = true;
        }
        CloseHandle(handle_);
        if (outlived) {
            static_cast<void>(io_.release());
            return;
        }
        for (auto& slot : slots_) CloseHandle(slot.overlapped.hEvent);
    }

    bool events_ready() const {
        for (const auto& slot : slots_)
            if (!slot.overlapped.hEvent) return false;
        return true;
    }

    bool get_state(CommSettings& out) override {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!remember(GetCommState(handle_, &dcb))) return false;
        out.rate = dcb.BaudRate;
        out.byte_size = dcb.ByteSize;
        out.parity = dcb.Parity;
        out.stop_bits = dcb.StopBits;
        out.binary = dcb.fBinary;
        out.parity_check = dcb.fParity;
        out.cts_flow = dcb.fOutxCtsFlow;
        out.dsr_flow = dcb.fOutxDsrFlow;
        out.dtr_control = static_cast<uint8_t>(dcb.fDtrControl);
        out.rts_control = static_cast<uint8_t>(dcb.fRtsControl);
        out.dsr_sensitivity = dcb.fDsrSensitivity;
        out.xon_xoff_out = dcb.fOutX;
        out.xon_xoff_in = dcb.fInX;
        out.error_char = dcb.fErrorChar;
        out.discard_null = dcb.fNull;
        out.abort_on_error = dcb.fAbortOnError;
        return true;
    }

    bool set_state(const CommSettings& in) override {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!remember(GetCommState(handle_, &dcb))) return false;  // keeps the other fields
        dcb.BaudRate = in.rate;
        dcb.ByteSize = in.byte_size;
        dcb.Parity = in.parity;
        dcb.StopBits = in.stop_bits;
        dcb.fBinary = in.binary;
        dcb.fParity = in.parity_check;
        dcb.fOutxCtsFlow = in.cts_flow;
        dcb.fOutxDsrFlow = in.dsr_flow;
        dcb.fDtrControl = in.dtr_control;
        dcb.fRtsControl = in.rts_control;
        dcb.fDsrSensitivity = in.dsr_sensitivity;
        dcb.fOutX = in.xon_xoff_out;
        dcb.fInX = in.xon_xoff_in;
        dcb.fErrorChar = in.error_char;
        dcb.fNull = in.discard_null;
        dcb.fAbortOnError = in.abort_on_error;
        return remember(SetCommState(handle_, &dcb));
    }

    bool get_timeouts(CommTimeouts& out) override {
        COMMTIMEOUTS t{};
        if (!remember(GetCommTimeouts(handle_, &t))) return false;
        out = {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
               t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
        return true;
    }

    bool set_timeouts(const CommTimeouts& in) override {
        COMMTIMEOUTS t{in.read_interval, in.read_multiplier, in.read_constant, in.write_multiplier,
                       in.write_constant};
        return remember(SetCommTimeouts(handle_, &t));
    }

    bool escape(Escape function) override {
        static constexpr DWORD kCodes[] = {SETDTR, CLRDTR, SETRTS, CLRRTS};
        return remember(EscapeCommFunction(handle_, kCodes[static_cast<int>(function)]));
    }

    bool set_break(bool on) override {
        return remember(on ? SetCommBreak(handle_) : ClearCommBreak(handle_));
    }

    bool purge(uint32_t flags) override { return remember(PurgeComm(handle_, flags)); }

    bool clear_error(CommErrors& out) override {
        DWORD errors = 0;
        COMSTAT status{};
        if (!remember(ClearCommError(handle_, &errors, &status))) return false;
        out = {errors, status.cbInQue, status.cbOutQue};
        return true;
    }

    bool modem_status(uint32_t& out) override {
        DWORD lines = 0;
        if (!remember(GetCommModemStatus(handle_, &lines))) return false;
        out = lines;
        return true;
    }

    bool set_mask(uint32_t events) override { return remember(SetCommMask(handle_, events)); }

    IoResult start_read(uint8_t* buffer, size_t n) override {
        Slot& slot = slots_[0];
        DWORD got = 0;
        return started(
            slot, ReadFile(handle_, buffer, static_cast<DWORD>(n), &got, &slot.overlapped), got);
    }

    IoResult start_write(const uint8_t* buffer, size_t n) override {
        Slot& slot = slots_[1];
        DWORD put = 0;
        return started(
            slot, WriteFile(handle_, buffer, static_cast<DWORD>(n), &put, &slot.overlapped), put);
    }

    IoResult start_event_wait() override {
        Slot& slot = slots_[2];
        event_mask_ = 0;
        return started(slot, WaitCommEvent(handle_, &event_mask_, &slot.overlapped), 0);
    }

    IoResult poll(IoSlot which) override { return finish(which, 0); }

    IoResult finish(IoSlot which, uint32_t ms) override {
        Slot& slot = slots_[static_cast<int>(which)];
        if (!slot.running) return {IoState::Done, 0};
        if (WaitForSingleObject(slot.overlapped.hEvent, ms) != WAIT_OBJECT_0)
            return {IoState::Pending, 0};
        DWORD count = 0;
        BOOL ok = GetOverlappedResult(handle_, &slot.overlapped, &count, FALSE);
        if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return {IoState::Pending, 0};
        slot.running = false;
        if (!remember(ok)) return {IoState::Failed, 0};
        return {IoState::Done, which == IoSlot::Event ? event_mask_ : count};
    }

    void cancel() override { CancelIo(handle_); }

    void cancel(IoSlot which) override {
        Slot& slot = slots_[static_cast<int>(which)];
        if (slot.running) CancelIoEx(handle_, &slot.overlapped);
    }

    void* wait_object(IoSlot which) const override {
        return slots_[static_cast<int>(which)].overlapped.hEvent;
    }

    uint32_t last_error() const override { return error_; }

  private:
    static constexpr DWORD kCloseWaitMs = 1000;

    struct Slot {
        OVERLAPPED overlapped;
        bool running = false;
    };
    // Apart from the object, so that an operation the close could not end can keep it.
    struct Io {
        Slot slots[3];
        DWORD event_mask = 0;
    };

    bool remember(BOOL ok) {
        if (!ok) error_ = GetLastError();
        return ok;
    }

    IoResult started(Slot& slot, BOOL ok, DWORD count) {
        if (ok) return {IoState::Done, &slot == &slots_[2] ? event_mask_ : count};
        DWORD code = GetLastError();
        if (code == ERROR_IO_PENDING) {
            slot.running = true;
            return {IoState::Pending, 0};
        }
        error_ = code;
        return {IoState::Failed, 0};
    }

    HANDLE handle_;
    std::unique_ptr<Io> io_ = std::make_unique<Io>();
    Slot (&slots_)[3] = io_->slots;
    DWORD& event_mask_ = io_->event_mask;
    uint32_t error_ = 0;
};

}  // namespace

std::unique_ptr<CommApi> open_comm_api(const std::string& path, std::string& error) {
    HANDLE handle = CreateFileW(wide_from_utf8(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                0,  // no sharing: exclusive use
                                nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        error = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION
                    ? "cannot use " + path + ": in use by another program"
                    : "cannot open " + path + ": " + system_error_text(code);
        return nullptr;
    }
    if (GetFileType(handle) != FILE_TYPE_CHAR) {
        CloseHandle(handle);
        error = "cannot use " + path + ": not a serial device";
        return nullptr;
    }
    auto api = std::make_unique<Win32CommApi>(handle);
    if (!api->events_ready()) {
        error = "cannot open " + path + ": " + system_error_text(GetLastError());
        return nullptr;
    }
    return api;
}

std::unique_ptr<LineDevice> open_com_device(const std::string& path, std::string& error) {
    auto api = open_comm_api(path, error);
    if (!api) return nullptr;
    auto device = std::make_unique<ComDevice>(std::move(api), path);
    if (!device->start(error)) return nullptr;
    return device;
}

}  // namespace orva::win32
