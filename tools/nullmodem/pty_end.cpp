#include "pty_end.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace nullmodem {
namespace {
// While nobody holds the slave open, the master reports a hang-up that poll cannot be told to
// ignore; the cable looks again this often instead.
constexpr Nanos kOpenCheckInterval = 10'000'000;

const struct {
    uint32_t rate;
    speed_t speed;
} kSpeeds[] = {{50, B50},           {75, B75},           {110, B110},         {134, B134},
               {150, B150},         {200, B200},         {300, B300},         {600, B600},
               {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
               {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
               {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
               {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
               {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
               {3500000, B3500000}, {4000000, B4000000}};

// A rate without a speed_t of its own is written as 115200; the cable still paces by its own
// rate until the program changes the speed.
speed_t speed_of(uint32_t rate) {
    for (const auto& entry : kSpeeds)
        if (entry.rate == rate) return entry.speed;
    return B115200;
}

uint32_t rate_of(speed_t speed) {
    for (const auto& entry : kSpeeds)
        if (entry.speed == speed) return entry.rate;
    return 0;
}
}  // namespace

PtyEnd::PtyEnd(char label, const LineFormat& format, bool unpaced)
    : label_(label), format_(format), current_(format), in_(unpaced ? 1 << 16 : 1024) {}

PtyEnd::~PtyEnd() {
    if (master_ >= 0) close(master_);
}

bool PtyEnd::setup(std::string& error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        error = std::string("cannot create a pty: ") + std::strerror(errno);
        return false;
    }
    const char* path = ptsname(master_);
    if (!path) {
        error = std::string("ptsname: ") + std::strerror(errno);
        return false;
    }
    slave_path_ = path;
    // Raw from the start, so that nothing is echoed or translated before the program on the
    // slave sets its own mode. The setting lasts while the master is open.
    int slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = "cannot open " + slave_path_ + ": " + std::strerror(errno);
        return false;
    }
    apply_start_settings(slave);
    close(slave);
    read_format();
    return true;
}

void PtyEnd::apply_start_settings(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return;
    cfmakeraw(&tio);
    speed_t speed = speed_of(format_.rate);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (format_.stop_bits == 2)
        tio.c_cflag |= CSTOPB;
    else
        tio.c_cflag &= ~CSTOPB;
    if (tcsetattr(fd, TCSANOW, &tio) == 0) set_speed_ = speed;
}

void PtyEnd::read_format() {
    LineFormat format = format_;
    termios tio{};
    // Termios requests on a pty master act on its slave.
    if (master_ < 0 || tcgetattr(master_, &tio) != 0) return;
    speed_t speed = cfgetospeed(&tio);
    if (speed != set_speed_) {
        if (uint32_t rate = rate_of(speed)) format.rate = rate;
    }
    format.stop_bits = (tio.c_cflag & CSTOPB) ? 2 : 1;
    current_ = format;
}

Nanos PtyEnd::check(Nanos now) {
    if (master_ < 0) return kNever;
    read_format();
    if (open_ && hangup_seen_) {
        // What it wrote has waited for room in the cable since it closed: a far end that
        // takes nothing holds the close this long at most.
        if (now < hung_up_at_ + kClosingWait) return hung_up_at_ + kClosingWait;
        note("%c: what the closed program wrote is given up", label_);
        tcflush(master_, TCIFLUSH);
        closed_by_program();
    }
    if (open_) return kNever;
    pollfd p{master_, 0, 0};
    poll(&p, 1, 0);
    if (!(p.revents & POLLHUP)) {
        open_ = true;
        ++connections_;
        output_blocked_ = false;
        hangup_seen_ = false;
        hung_up_at_ = kNever;
        note("%c: pty opened", label_);
        return kNever;
    }
    return now + kOpenCheckInterval;
}

void PtyEnd::closed_by_program() {
    note("%c: pty closed", label_);
    open_ = false;
    hangup_seen_ = false;
    // What the program did not read must not greet the next one, and the next one finds the
    // port as the cable was started. What was handed to the program waits in the slave's
    // input, which a flush through the master does not reach.
    int slave = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave >= 0) {
        tcflush(slave, TCIFLUSH);
        apply_start_settings(slave);
        close(slave);
    } else {
        apply_start_settings(master_);
    }
    read_format();
}

void PtyEnd::hang_up() {
    if (master_ < 0) return;
    note("%c: pty hung up", label_);
    close(master_);
    master_ = -1;
    open_ = false;
}

size_t PtyEnd::receive(const uint8_t* bytes, size_t n, uint8_t) {
    // A program that has closed the slave takes nothing more; what comes is lost.
    if (!open_ || master_ < 0 || hangup_seen_) return n;
    ssize_t written = write(master_, bytes, n);
    if (written < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            output_blocked_ = true;
            return 0;
        }
        closed_by_program();
        return n;
    }
    output_blocked_ = static_cast<size_t>(written) < n;
    return static_cast<size_t>(written);
}

void PtyEnd::add_poll_fds(std::vector<pollfd>& fds, bool want_input) {
    slot_ = -1;
    if (!open_ || master_ < 0) return;
    // A hang-up is reported whatever is asked for, so the master is only watched when the
    // report can be acted on: when its last data can be read, or its output can move.
    if (!want_input && (!output_blocked_ || hangup_seen_)) return;
    short events = 0;
    if (want_input) events |= POLLIN;
    if (output_blocked_) events |= POLLOUT;
    slot_ = static_cast<int>(fds.size());
    fds.push_back({master_, events, 0});
}

void PtyEnd::service(const std::vector<pollfd>& fds, EndSink& sink) {
    if (slot_ < 0 || !open_) return;
    short revents = fds[slot_].revents;
    if (revents & POLLOUT) output_blocked_ = false;
    if ((revents & (POLLHUP | POLLERR)) && !hangup_seen_) {
        hangup_seen_ = true;
        hung_up_at_ = mono_now();
        output_blocked_ = false;  // what is sent to it from now on is lost, not waited for
    }
    if (revents & POLLIN) {
        size_t room = std::min(sink.room(), in_.size());
        if (room == 0) return;
        ssize_t n = read(master_, in_.data(), room);
        if (n > 0) {
            sink.data(in_.data(), static_cast<size_t>(n));
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && !hangup_seen_) return;
        closed_by_program();
        return;
    }
    // Closed only once all it wrote has been read: poll reports the hang-up while data is still
    // there, and POLLIN only when it is asked for.
    if (hangup_seen_ && (fds[slot_].events & POLLIN)) closed_by_program();
}

}  // namespace nullmodem
