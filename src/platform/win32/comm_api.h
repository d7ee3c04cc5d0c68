#pragma once
// The Win32 communications calls that the COM device makes, behind a thin interface of plain
// types. The real one (win32_comm_api.cpp) forwards each call to the API on one overlapped
// handle; tests give a scripted fake, since breaks and modem lines cannot be seen through Wine.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orva::win32 {

// The DCB fields the device reads or changes. Everything else is kept as found.
struct CommSettings {
    uint32_t rate = 0;
    uint8_t byte_size = 8;
    uint8_t parity = 0;     // kParity*
    uint8_t stop_bits = 0;  // kStop*
    bool binary = true;
    bool parity_check = false;
    bool cts_flow = false;  // fOutxCtsFlow: the driver holds output while CTS is low
    bool dsr_flow = false;
    uint8_t dtr_control = 1;  // kLineControl*
    uint8_t rts_control = 1;
    bool dsr_sensitivity = false;
    bool xon_xoff_out = false;
    bool xon_xoff_in = false;
    bool error_char = false;
    bool discard_null = false;
    bool abort_on_error = false;
};

constexpr uint8_t kParityNone = 0;
constexpr uint8_t kParityOdd = 1;
constexpr uint8_t kParityEven = 2;
constexpr uint8_t kParityMark = 3;
constexpr uint8_t kParitySpace = 4;

constexpr uint8_t kStopOne = 0;
constexpr uint8_t kStopOneAndHalf = 1;
constexpr uint8_t kStopTwo = 2;

constexpr uint8_t kLineControlDisable = 0;
constexpr uint8_t kLineControlEnable = 1;

struct CommTimeouts {
    uint32_t read_interval = 0;
    uint32_t read_multiplier = 0;
    uint32_t read_constant = 0;
    uint32_t write_multiplier = 0;
    uint32_t write_constant = 0;
};

enum class Escape : uint8_t { SetDtr, ClearDtr, SetRts, ClearRts };

// PurgeComm flags, as the API numbers them.
constexpr uint32_t kPurgeTxAbort = 0x0001;
constexpr uint32_t kPurgeRxAbort = 0x0002;
constexpr uint32_t kPurgeTxClear = 0x0004;
constexpr uint32_t kPurgeRxClear = 0x0008;

// ClearCommError's error bits, as the API numbers them.
constexpr uint32_t kErrorRxOver = 0x0001;
constexpr uint32_t kErrorOverrun = 0x0002;
constexpr uint32_t kErrorParity = 0x0004;
constexpr uint32_t kErrorFrame = 0x0008;
constexpr uint32_t kErrorBreak = 0x0010;

struct CommErrors {
    uint32_t errors = 0;
    uint32_t in_queue = 0;   // cbInQue
    uint32_t out_queue = 0;  // cbOutQue
};

// GetCommModemStatus bits, as the API numbers them.
constexpr uint32_t kMsCts = 0x0010;
constexpr uint32_t kMsDsr = 0x0020;
constexpr uint32_t kMsRing = 0x0040;
constexpr uint32_t kMsRlsd = 0x0080;

// SetCommMask / WaitCommEvent bits, as the API numbers them.
constexpr uint32_t kEvCts = 0x0008;
constexpr uint32_t kEvDsr = 0x0010;
constexpr uint32_t kEvRlsd = 0x0020;
constexpr uint32_t kEvBreak = 0x0040;
constexpr uint32_t kEvErr = 0x0080;
constexpr uint32_t kEvRing = 0x0100;

// One overlapped operation: done at once, still running, or failed.
enum class IoState : uint8_t { Done, Pending, Failed };

struct IoResult {
    IoState state = IoState::Failed;
    uint32_t count = 0;  // bytes moved (read/write) or the event mask (comm event)
};

// Each operation kind has one slot: a new start is only made once the last one is finished.
enum class IoSlot : uint8_t { Read, Write, Event };

class CommApi {
  public:
    virtual ~CommApi() = default;

    virtual bool get_state(CommSettings& out) = 0;
    virtual bool set_state(const CommSettings& settings) = 0;
    virtual bool get_timeouts(CommTimeouts& out) = 0;
    virtual bool set_timeouts(const CommTimeouts& timeouts) = 0;
    virtual bool escape(Escape function) = 0;
    virtual bool set_break(bool on) = 0;
    virtual bool purge(uint32_t flags) = 0;
    virtual bool clear_error(CommErrors& out) = 0;
    virtual bool modem_status(uint32_t& out) = 0;
    virtual bool set_mask(uint32_t events) = 0;

    // Overlapped starts. `buffer` must stay valid until the slot is finished.
    virtual IoResult start_read(uint8_t* buffer, size_t n) = 0;
    virtual IoResult start_write(const uint8_t* buffer, size_t n) = 0;
    virtual IoResult start_event_wait() = 0;
    // Whether the slot's operation has finished, without waiting; Pending while it runs.
    virtual IoResult poll(IoSlot slot) = 0;
    // Like poll, waiting at most `ms` for it to finish.
    virtual IoResult finish(IoSlot slot, uint32_t ms) = 0;
    // Cancels what is running on the handle (every slot); poll then reports each as finished.
    virtual void cancel() = 0;
    // Cancels the slot's operation alone, if one runs. PurgeComm's abort flags are not enough:
    // Wine's PurgeComm only empties the queues and leaves a running read waiting.
    virtual void cancel(IoSlot slot) = 0;

    // The kernel object that is signalled when the slot's operation finishes, for the I/O
    // thread's wait (a HANDLE on Windows).
    virtual void* wait_object(IoSlot slot) const = 0;
    // The API's error number of the last call that failed (GetLastError).
    virtual uint32_t last_error() const = 0;
};

// Opens a COM device (e.g. "\\.\COM3") for exclusive overlapped use. nullptr with the system's
// error text in `error` when it cannot be had.
std::unique_ptr<CommApi> open_comm_api(const std::string& path, std::string& error);

}  // namespace orva::win32
