#include "support/fd_line.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace orva::test {

std::string FdLineProbe::timeline() const {
    std::lock_guard lock(mu_);
    return timeline_;
}

std::set<std::thread::id> FdLineProbe::callers() const {
    std::lock_guard lock(mu_);
    return callers_;
}

void FdLineProbe::hold(Gate& gate) {
    std::lock_guard lock(mu_);
    gate.held = true;
}

void FdLineProbe::release(Gate& gate) {
    {
        std::lock_guard lock(mu_);
        gate.held = false;
    }
    changed_.notify_all();
}

bool FdLineProbe::wait_until_held(Gate& gate, int ms) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return gate.waiting > 0; });
}

void FdLineProbe::pass(Gate& gate) {
    std::unique_lock lock(mu_);
    ++gate.waiting;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !gate.held; });
    --gate.waiting;
}

void FdLineProbe::record(const std::string& what) {
    std::lock_guard lock(mu_);
    timeline_ += what;
}

void FdLineProbe::called() {
    if (!watching) return;
    std::lock_guard lock(mu_);
    callers_.insert(std::this_thread::get_id());
}

void FdLineProbe::command_gate() {
    called();
    pass(commands_);
}

FdLine::FdLine(int fd, std::shared_ptr<FdLineProbe> probe, int modem_poll_ms)
    : fd_(fd), probe_(std::move(probe)), modem_poll_ms_(modem_poll_ms) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

FdLine::~FdLine() {
    ::close(fd_);
}

LineInput FdLine::read(uint8_t* dst, size_t cap) {
    probe_->called();
    LineInput in;
    ssize_t n = ::read(fd_, dst, cap);
    if (n > 0) in.bytes = static_cast<size_t>(n);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed_ = true;
    in.closed = closed_;
    in.modem_changed = closed_;
    return in;
}

ssize_t FdLine::write(const uint8_t* src, size_t n) {
    probe_->called();
    if (n == 0) return 0;
    ++probe_->write_calls;
    probe_->write_gate();
    ssize_t k = ::send(fd_, src, std::min(n, probe_->write_limit.load()), MSG_NOSIGNAL);
    if (k > 0) probe_->record(std::string(reinterpret_cast<const char*>(src), k));
    if (k >= 0) return k;
    if (errno == EAGAIN || errno == EINTR) return 0;
    closed_ = true;
    return -1;
}

ModemLines FdLine::modem_status() {
    probe_->called();
    const ModemLines lines = probe_->modem;
    return closed_ ? lines & ~ModemLines::dcd : lines;  // a hang-up drops DCD
}

void FdLine::set_rts(bool on) {
    probe_->command_gate();
    probe_->rts_on = on;
    probe_->record(on ? "[R1]" : "[R0]");
}

void FdLine::set_break(bool on) {
    probe_->command_gate();
    probe_->record(on ? "[B1]" : "[B0]");
}

void FdLine::flush_input() {
    probe_->command_gate();
    uint8_t scrap[4096];
    while (::read(fd_, scrap, sizeof scrap) > 0) {
    }
    probe_->record("[FI]");
}

void FdLine::flush_output() {
    probe_->command_gate();
    probe_->record("[FO]");
}

}  // namespace orva::test
