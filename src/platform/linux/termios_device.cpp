#include "platform/linux/termios_device.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/line_format.h"
#include "platform/linux/line_rate.h"
#include "platform/linux/uucp_lock.h"

namespace orva {

MarkDecoder::Result MarkDecoder::decode(const uint8_t* src, size_t n, uint8_t* dst) {
    Result result;
    while (result.consumed < n) {
        const Result part =
            decode_to_break(src + result.consumed, n - result.consumed, dst + result.bytes);
        result.bytes += part.bytes;
        result.consumed += part.consumed;
        result.broke |= part.broke;
        result.bad_byte |= part.bad_byte;
    }
    return result;
}

MarkDecoder::Result MarkDecoder::decode_to_break(const uint8_t* src, size_t n, uint8_t* dst) {
    Result result;
    for (size_t i = 0; i < n && !result.broke; ++i) {
        result.consumed = i + 1;
        uint8_t byte = src[i];
        switch (state_) {
            case 0:
                if (byte == 0xFF)
                    state_ = 1;
                else
                    dst[result.bytes++] = byte;
                break;
            case 1:
                if (byte == 0xFF) {
                    dst[result.bytes++] = 0xFF;
                    state_ = 0;
                } else if (byte == 0x00) {
                    state_ = 2;
                } else {
                    // \377 and a byte that makes it no mark: the driver never sends this. The
                    // byte comes through marked bad, the same wherever the reads were cut, and
                    // never two bytes for one, which in place would overtake the input.
                    result.bad_byte = true;
                    dst[result.bytes++] = byte;
                    state_ = 0;
                }
                break;
            default:
                if (byte == 0x00) {
                    result.broke = true;
                } else {
                    result.bad_byte = true;
                    dst[result.bytes++] = byte;
                }
                state_ = 0;
                break;
        }
    }
    return result;
}

// On a line with modem lines, what the driver holds for sending is kept to about this much
// line time (and at least a FIFO's load), so that a CTS drop, an output flush or an abort
// acts within milliseconds instead of after the driver's page of queued bytes.
constexpr long kHeldLineMs = 10;
constexpr long kMinHeldBytes = 16;

std::string line_params_text(unsigned long rate, bool parity, bool odd, int data_bits,
                             int stop_bits) {
    return line_format_text({rate, parity ? (odd ? Parity::odd : Parity::even) : Parity::none,
                             data_bits, stop_bits == 2 ? StopBits::two : StopBits::one});
}

size_t driver_room(long queued, unsigned long rate, int& retry_ms) {
    const long per_second = rate > 0 ? static_cast<long>(rate / 10) : 960;
    const long held = std::max(kMinHeldBytes, per_second * kHeldLineMs / 1000);
    if (queued < held) return static_cast<size_t>(held - queued);
    // Again once about half of what it holds has gone out.
    const long wait = (queued - held / 2) * 1000 / per_second;
    retry_ms = static_cast<int>(std::clamp(wait, 1L, 1000L));
    return 0;
}

namespace {

std::string reason(const std::string& path, const char* what, int err) {
    return std::string(what) + " " + path + ": " + std::strerror(err);
}

// How often the engine reads the modem lines: inside one 55 ms tick, so that a wait sees a
// change at its next look. Polled, not waited for: a thread blocked in the driver's wait for a
// line change cannot be stopped when the device closes.
constexpr int kModemPollMs = 50;
// VMIN is one byte wide.
constexpr size_t kMaxInputLowWater = 255;

class TermiosDevice : public LineDevice {
  public:
    ~TermiosDevice() override { close_device(); }

    bool open_device(const std::string& path, std::string& error) {
        path_ = path;
        // The lock file comes first, so that a line another program holds is not even opened.
        lock_ = UucpLock::acquire(uucp_lock_dir(), path, error);
        if (!lock_) return false;
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            error = reason(path, "cannot open", errno);
            return false;
        }
        if (!isatty(fd_)) {
            error = "cannot use " + path + ": not a serial device";
            return false;
        }
        // Exclusive use: a lock for cooperating programs, TIOCEXCL against any later open.
        if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            error = errno == EWOULDBLOCK ? "cannot use " + path + ": in use by another program"
                                         : reason(path, "cannot lock", errno);
            return false;
        }
        exclusive_ = ioctl(fd_, TIOCEXCL) == 0;
        return take_line(path, error);
    }

    // A terminal that another program holds and hands us (`input` to read, `output` to write,
    // often the same): no lock and no exclusive use, they are that program's. Our own
    // descriptors of them; the blocking mode, which the holder shares, is given back too.
    bool adopt(int input, int output, const std::string& name, std::string& error) {
        path_ = name;
        adopted_ = true;
        fd_ = fcntl(input, F_DUPFD_CLOEXEC, 3);
        if (fd_ < 0) {
            error = reason(name, "cannot use", errno);
            return false;
        }
        saved_flags_ = fcntl(fd_, F_GETFL);
        if (output != input) {
            write_fd_ = fcntl(output, F_DUPFD_CLOEXEC, 3);
            if (write_fd_ < 0) {
                error = reason(name, "cannot use", errno);
                return false;
            }
            saved_write_flags_ = fcntl(write_fd_, F_GETFL);
            fcntl(write_fd_, F_SETFL, saved_write_flags_ | O_NONBLOCK);
        }
        fcntl(fd_, F_SETFL, saved_flags_ | O_NONBLOCK);
        return take_line(name, error);
    }

    // Raw mode over the line's own rate and format, kept to be given back.
    bool take_line(const std::string& path, std::string& error) {
        if (tcgetattr(fd_, &saved_) != 0) {
            error = reason(path, "cannot read the settings of", errno);
            return false;
        }
        have_saved_ = true;
        struct stat info;
        pty_ = fstat(fd_, &info) == 0 && major(info.st_rdev) >= 136 && major(info.st_rdev) <= 143;
        termios raw = saved_;
        if (cfgetospeed(&raw) == B0) {  // a line with no rate runs at 2400 bit/s
            cfsetospeed(&raw, B2400);
            cfsetispeed(&raw, B2400);
        }
        raw.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                         IXANY | IMAXBEL | IUCLC);
        // Marked bytes tell a real UART's parity and framing errors and breaks. A pty has none
        // of them to tell, and marking would only push every byte it carries through the line
        // discipline's slow path one at a time (an unpaced pty link ran at half the speed).
        if (pty_)
            raw.c_iflag &= ~(PARMRK | INPCK);
        else
            raw.c_iflag |= PARMRK | INPCK;
        raw.c_oflag &= ~OPOST;
        raw.c_lflag &= ~(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
        modem_lines_ = ioctl(fd_, TIOCMGET, &saved_lines_) == 0;
        // A line with modem lines (a UART, a USB adapter) also has the driver stop at once
        // when CTS falls, under what it already holds; the kit's own CTS hold stays on top.
        // Ptys have neither, and keep the kit's hold alone.
        hardware_flow_ = modem_lines_ && !pty_;
        raw.c_cflag &= ~(CRTSCTS | HUPCL);  // DTR stays up
        if (hardware_flow_) raw.c_cflag |= CRTSCTS;
        raw.c_cflag |= CREAD | CLOCAL;  // DCD is watched by the kit, not by the driver
        // VMIN 1 with O_NONBLOCK: an empty line reads as EAGAIN, so 0 means a hang-up.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(fd_, TCSANOW, &raw) != 0) {
            error = reason(path, "cannot set raw mode on", errno);
            return false;
        }
        raw_ = raw;
        termios now;
        tcgetattr(fd_, &now);
        int bits = (now.c_cflag & CSIZE) == CS5   ? 5
                   : (now.c_cflag & CSIZE) == CS6 ? 6
                   : (now.c_cflag & CSIZE) == CS7 ? 7
                                                  : 8;
        // Through termios2: a rate of the line's own (BOTHER) has no B-code.
        rate_ = read_line_rate(fd_);
        parity_ = now.c_cflag & PARENB;
        params_ = line_params_text(rate_, parity_, now.c_cflag & PARODD, bits,
                                   (now.c_cflag & CSTOPB) ? 2 : 1);

        icount_ok_ = ioctl(fd_, TIOCGICOUNT, &icount_) == 0;
        serial_struct serial{};
        if (ioctl(fd_, TIOCGSERIAL, &serial) == 0 && serial.type >= PORT_16550A)
            has_fifo_ = true;  // the driver runs it, on already
        return true;
    }

    int read_fd() const override { return fd_; }
    int write_fd() const override { return write_fd_ >= 0 ? write_fd_ : fd_; }

    LineInput read(uint8_t* dst, size_t cap) override {
        LineInput in;
        if (hung_up_) {
            in.closed = true;
            return in;
        }
        ssize_t n;
        if (!held_.empty() && cap > 0) {
            // What came after a break in the last read goes first.
            const size_t k = std::min(cap, held_.size());
            std::memcpy(dst, held_.data(), k);
            held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(k));
            n = static_cast<ssize_t>(k);
        } else {
            n = ::read(fd_, dst, cap);
            // With a mark above one byte the kernel hands out a few dozen bytes a read, however
            // many wait: what the mark gathered is taken now, not at one wake-up a piece.
            if (n > 0 && raw_.c_cc[VMIN] > 1) n += read_more(dst + n, cap - static_cast<size_t>(n));
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) hang_up(in);
        } else if (n == 0 && cap > 0) {
            hang_up(in);  // the driver's end of file: the line was hung up
        } else {
            const size_t raw = static_cast<size_t>(n);
            MarkDecoder::Result result{raw, false, false, raw};
            if (!pty_) {
                // A read stops at a break, so that the kit knows which bytes came before it.
                result = decoder_.decode_to_break(dst, raw, dst);
                held_.insert(held_.begin(), dst + result.consumed, dst + raw);
            }
            in.bytes = result.bytes;
            if (result.broke) in.line_bits |= LineConditions::line_break;
            const LineConditions counted = icount_ok_ ? counted_errors() : LineConditions::none;
            in.line_bits |= counted;
            if (result.bad_byte &&
                !any(counted & (LineConditions::parity | LineConditions::framing)))
                in.line_bits |= parity_ ? LineConditions::parity : LineConditions::framing;
        }
        return in;
    }

    // Reads on until the line is empty or `cap` is reached; the count read.
    ssize_t read_more(uint8_t* dst, size_t cap) {
        size_t total = 0;
        while (total < cap) {
            ssize_t n = ::read(fd_, dst + total, cap - total);
            if (n <= 0) break;  // empty for now; a hang-up shows at the next read
            total += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(total);
    }

    ssize_t write(const uint8_t* src, size_t n) override {
        retry_ms_ = -1;
        if (n == 0) return 0;
        if (hardware_flow_) n = std::min(n, room_in_driver());
        if (n == 0) return 0;
        ssize_t k = ::write(write_fd(), src, n);
        if (k >= 0) return k;
        if (errno == EAGAIN || errno == EINTR) return 0;
        return -1;
    }
    int output_retry_ms() const override { return retry_ms_; }

    // The driver's queue, then a UART's transmitter: its FIFO and shift register still send
    // once the queue is empty. A pty reports 0: what it holds sits with the far end.
    size_t output_queued() override {
        if (hung_up_) return 0;
        int queued = 0;
        if (ioctl(fd_, TIOCOUTQ, &queued) != 0) return 0;
        if (queued > 0) {
            queue_empty_since_.reset();
            return static_cast<size_t>(queued);
        }
        if (pty_) return 0;
        const auto now = std::chrono::steady_clock::now();
        if (!queue_empty_since_) queue_empty_since_ = now;
        // Some drivers never report the transmitter empty (a USB adapter's status may not say):
        // it is believed only for as long as a large transmit FIFO could take to send.
        if (now - *queue_empty_since_ > transmitter_bound()) return 0;
        unsigned int lsr = 0;
        if (ioctl(fd_, TIOCSERGETLSR, &lsr) == 0 && !(lsr & TIOCSER_TEMT)) return 1;
        return 0;
    }

    bool flow_controlled() const override { return pty_; }

    // VMIN with VTIME 0: poll() shows the line readable once that many bytes wait, and a
    // non-blocking read still returns what there is. The engine's short poll timeout covers a
    // tail, a break or a modem change below the mark.
    bool set_input_low_water(size_t bytes) override {
        if (hung_up_) return false;
        const auto vmin = static_cast<cc_t>(std::clamp<size_t>(bytes, 1, kMaxInputLowWater));
        if (vmin != raw_.c_cc[VMIN]) {
            termios next = raw_;
            next.c_cc[VMIN] = vmin;
            next.c_cc[VTIME] = 0;
            if (tcsetattr(fd_, TCSANOW, &next) != 0) return false;
            raw_ = next;
        }
        return vmin > 1;
    }
    int input_batch_ms(size_t bytes) const override {
        if (bytes <= kMaxInputLowWater || rate_ == 0) return -1;
        return static_cast<int>(std::min<unsigned long>(bytes * 10 * 1000 / rate_, 60000));
    }
    int modem_poll_ms() const override { return modem_lines_ ? kModemPollMs : -1; }

    ModemLines modem_status() override {
        const ModemLines all = ModemLines::cts | ModemLines::dsr | ModemLines::dcd;
        if (hung_up_) return all & ~ModemLines::dcd;  // a line that is gone has no carrier
        if (!modem_lines_) return all;
        int lines = 0;
        if (ioctl(fd_, TIOCMGET, &lines) != 0) return all;
        ModemLines up = ModemLines::none;
        if (lines & TIOCM_CTS) up |= ModemLines::cts;
        if (lines & TIOCM_DSR) up |= ModemLines::dsr;
        if (lines & TIOCM_RNG) up |= ModemLines::ring;
        if (lines & TIOCM_CD) up |= ModemLines::dcd;
        return up;
    }

    void set_rts(bool on) override { set_line(TIOCM_RTS, on); }
    void set_dtr(bool on) override { set_line(TIOCM_DTR, on); }
    void set_break(bool on) override { ioctl(fd_, on ? TIOCSBRK : TIOCCBRK); }

    void flush_input() override {
        tcflush(fd_, TCIFLUSH);
        decoder_.reset();
        held_.clear();
    }
    void flush_output() override { tcflush(fd_, TCOFLUSH); }

    void drain(int limit_ms_left) override {
        // Bounded: what is still queued at the line rate, plus a margin.
        int queued = 0;
        if (ioctl(fd_, TIOCOUTQ, &queued) != 0) return;
        long limit_ms = 1000;
        if (rate_ > 0) limit_ms += static_cast<long>(queued) * 10 * 1000 / static_cast<long>(rate_);
        limit_ms = std::min<long>(limit_ms, limit_ms_left);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (queued > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (ioctl(fd_, TIOCOUTQ, &queued) != 0) break;
        }
    }

    std::string line_params() override { return params_; }
    bool has_fifo() override { return has_fifo_; }

  private:
    // How many more bytes the driver may hold now.
    size_t room_in_driver() {
        int queued = 0;
        if (ioctl(fd_, TIOCOUTQ, &queued) != 0) return SIZE_MAX;  // no count: the driver's own
        return driver_room(queued, rate_, retry_ms_);
    }

    void set_line(int line, bool on) {
        if (modem_lines_) ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line);
    }

    void hang_up(LineInput& in) {
        hung_up_ = true;
        in.closed = true;
        in.modem_changed = true;
    }

    LineConditions counted_errors() {
        serial_icounter_struct now{};
        if (ioctl(fd_, TIOCGICOUNT, &now) != 0) return LineConditions::none;
        LineConditions bits = LineConditions::none;
        if (now.overrun != icount_.overrun || now.buf_overrun != icount_.buf_overrun)
            bits |= LineConditions::overrun;
        if (now.parity != icount_.parity) bits |= LineConditions::parity;
        if (now.frame != icount_.frame) bits |= LineConditions::framing;
        // A break is not taken from the counter: it counts when the UART sees the break, while
        // the bytes before it may still wait in the driver. Its mark in the data tells it in
        // its place.
        icount_ = now;
        return bits;
    }

    void close_device() {
        if (fd_ < 0) return;
        if (have_saved_) {
            // What the drain's bound left behind is dropped: with CRTSCTS and CTS low, close
            // would otherwise wait the driver's closing time (30 s) for it.
            if (hardware_flow_) tcflush(fd_, TCOFLUSH);
            tcsetattr(fd_, TCSANOW, &saved_);
            if (modem_lines_) {
                int lines = saved_lines_ & (TIOCM_DTR | TIOCM_RTS);
                int off = ~saved_lines_ & (TIOCM_DTR | TIOCM_RTS);
                if (lines) ioctl(fd_, TIOCMBIS, &lines);
                if (off) ioctl(fd_, TIOCMBIC, &off);
            }
        }
        if (exclusive_) ioctl(fd_, TIOCNXCL);
        if (adopted_) {
            if (saved_flags_ >= 0) fcntl(fd_, F_SETFL, saved_flags_);
            if (write_fd_ >= 0) {
                if (saved_write_flags_ >= 0) fcntl(write_fd_, F_SETFL, saved_write_flags_);
                ::close(write_fd_);
                write_fd_ = -1;
            }
        }
        ::close(fd_);  // also releases the lock
        fd_ = -1;
        lock_.reset();
    }

    std::string path_;
    std::unique_ptr<UucpLock> lock_;
    int fd_ = -1;
    int write_fd_ = -1;  // where writes go when not fd_ (an adopted line's own output)
    bool adopted_ = false;
    int saved_flags_ = -1;
    int saved_write_flags_ = -1;
    termios saved_{};
    termios raw_{};  // the settings in force
    bool have_saved_ = false;
    bool exclusive_ = false;
    bool pty_ = false;
    bool parity_ = false;
    bool modem_lines_ = false;
    bool hardware_flow_ = false;
    int retry_ms_ = -1;
    bool icount_ok_ = false;
    bool hung_up_ = false;
    int saved_lines_ = 0;
    unsigned long rate_ = 0;
    std::optional<std::chrono::steady_clock::time_point> queue_empty_since_;

    // The longest a transmitter's own FIFO (512 characters, more than any we know) takes to
    // empty at the line's rate, and never less than 20 ms.
    std::chrono::microseconds transmitter_bound() const {
        constexpr long long kFifoCharacters = 512;
        const long long us =
            rate_ == 0 ? 0 : kFifoCharacters * 10 * 1'000'000LL / static_cast<long long>(rate_);
        return std::chrono::microseconds(std::max(us, 20'000LL));
    }
    std::string params_;
    bool has_fifo_ = false;
    serial_icounter_struct icount_{};
    MarkDecoder decoder_;
    std::vector<uint8_t> held_;  // raw bytes that came after a break, for the next read
};

}  // namespace

std::unique_ptr<LineDevice> open_termios_device(const std::string& path, std::string& error) {
    auto device = std::make_unique<TermiosDevice>();
    if (!device->open_device(path, error)) return nullptr;
    return device;
}

std::unique_ptr<LineDevice> adopt_termios_line(int input, int output, const std::string& name,
                                               std::string& error) {
    auto device = std::make_unique<TermiosDevice>();
    if (!device->adopt(input, output, name, error)) return nullptr;
    return device;
}

}  // namespace orva
