#include "line/threaded_executor.h"

#include <system_error>

namespace orva {

bool ThreadedExecutor::start(std::string& error) {
    waiter_ = make_io_waiter(error);
    if (waiter_) notify_ = make_wakeup(error);
    if (waiter_ && notify_) {
        stop_ = false;
        try {
            thread_ = std::thread([this] { work_.io_loop(*this); });
            return true;
        } catch (const std::system_error& failure) {
            error = std::string("no I/O thread: ") + failure.what();
        }
    }
    waiter_.reset();
    notify_.reset();
    return false;
}

void ThreadedExecutor::stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    wake();
    thread_.join();
}

bool ThreadedExecutor::wait_for_room(int write_fd, bool watch, int timeout_ms) {
    if (write_fd < 0 || !waiter_) return false;
    waiter_->wait(-1, watch ? write_fd : -1, timeout_ms);
    return true;
}

}  // namespace orva
