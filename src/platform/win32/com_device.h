#pragma once
// A COM port through the Win32 communications API: a UART, a USB adapter, or under Wine a
// pseudo-terminal behind COMn.
//
// The rate and format are used as found (GetCommState) and given back at close. The driver holds
// output while CTS is low (fOutxCtsFlow), and writes go out in short pieces, so that a hold
// leaves little queued in the driver. Where the driver cannot report modem lines
// (GetCommModemStatus fails, as it does under Wine) they read as present, and the line is taken
// to be one whose far end waits for us, as a pty is on Linux.
//
// Input is awaited with an overlapped read of one byte, which blocks on both Windows and Wine;
// once it has finished, what the driver holds (cbInQue) is read in one go. Only the I/O thread
// may call it.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/line_device.h"
#include "platform/win32/comm_api.h"

namespace orva::win32 {

class ComDevice : public LineDevice {
  public:
    ComDevice(std::unique_ptr<CommApi> api, std::string name);
    ~ComDevice() override;

    // Takes the line into use. False with a reason that names the port.
    bool start(std::string& error);

    // The objects the I/O thread waits on: the read's (when input is wanted), the write's
    // (while one runs) and the modem event's.
    void wait_objects(bool want_input, std::vector<void*>& out) const;

    // The read's and the write's events as handle values (wait_handle.h), for a wait that
    // takes descriptors; wait_objects() adds the modem event.
    int read_fd() const override;
    int write_fd() const override;

    LineInput read(uint8_t* dst, size_t cap) override;
    ssize_t write(const uint8_t* src, size_t n) override;
    bool output_pending() const override { return write_running_; }
    bool flow_controlled() const override { return !modem_lines_; }
    int modem_poll_ms() const override;

    ModemLines modem_status() override;
    void set_rts(bool on) override;
    void set_dtr(bool on) override;
    void set_break(bool on) override;
    void flush_input() override;
    void flush_output() override;
    void drain(int limit_ms) override;
    std::string line_params() override { return params_; }

    // The largest piece one write hands to the driver, from the line's rate.
    size_t write_piece() const { return write_piece_; }

  private:
    static constexpr size_t kReadChunk = 4096;
    static constexpr uint32_t kAbortedError = 995;  // ERROR_OPERATION_ABORTED
    static constexpr uint32_t kEndWaitMs = 500;     // for a modem-event wait to end at close

    // False when the read could not be started.
    bool start_read(size_t n, LineInput& in);
    void take_read_result(const IoResult& result, LineInput& in);
    // Line errors into in's bits; returns the count of bytes the driver holds.
    size_t take_line_status(LineInput& in);
    void rearm_events(LineInput& in);
    void finish_slot(IoSlot slot, bool& running);
    void end_event_wait();

    std::unique_ptr<CommApi> api_;
    std::string name_;
    CommSettings found_{};
    CommTimeouts found_timeouts_{};
    bool have_timeouts_ = false;
    bool started_ = false;
    std::string params_;
    uint32_t rate_ = 0;
    size_t write_piece_ = 64;

    bool modem_lines_ = true;   // GetCommModemStatus works
    bool modem_events_ = true;  // WaitCommEvent works
    bool gone_ = false;

    std::array<uint8_t, kReadChunk> in_{};
    size_t in_pos_ = 0;
    size_t in_len_ = 0;
    bool read_running_ = false;
    std::vector<uint8_t> out_;
    bool write_running_ = false;
    bool event_running_ = false;
};

// The rate and format as text, e.g. "115200N81", "9600E71", "2400N81.5".
std::string comm_params_text(const CommSettings& settings);

// Opens "\\.\COMn" or another COM device path.
std::unique_ptr<LineDevice> open_com_device(const std::string& path, std::string& error);

}  // namespace orva::win32
