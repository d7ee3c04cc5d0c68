#include "support/pty_pair.h"

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>

namespace orva::test {

PtyPair::PtyPair() {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        master_ = slave_ = -1;
        return;
    }
    slave_name_ = name;
}

PtyPair::~PtyPair() {
    close_master();
    close_slave();
}

void PtyPair::set_line(speed_t speed, tcflag_t cflag_bits) {
    termios t;
    tcgetattr(slave_, &t);
    cfsetospeed(&t, speed);
    cfsetispeed(&t, speed);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
    t.c_cflag |= cflag_bits;
    tcsetattr(slave_, TCSANOW, &t);
}

termios PtyPair::slave_settings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

std::vector<uint8_t> PtyPair::read_master(size_t want, int ms) {
    std::vector<uint8_t> got;
    uint8_t buffer[4096];
    while (got.size() < want) {
        pollfd fd{master_, POLLIN, 0};
        if (poll(&fd, 1, ms) <= 0) break;
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

void PtyPair::write_master(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;  // the slave side is gone: nothing more can be written
    }
}

void PtyPair::close_master() {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

void PtyPair::close_slave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
}

}  // namespace orva::test
