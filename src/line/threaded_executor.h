#pragma once
// The executor of a device with a descriptor: an I/O thread of its own, the only code that
// touches the device while it runs. The thread sleeps in an IoWaiter on the device and a
// wake-up, and tells the program of news through a Wakeup whose handle the program's waits
// watch.
#include <atomic>
#include <memory>
#include <thread>

#include "line/port_executor.h"
#include "platform/io_wait.h"

namespace orva {

class ThreadedExecutor final : public PortExecutor {
  public:
    explicit ThreadedExecutor(PortWork& work) : work_(work) {}
    ~ThreadedExecutor() override { stop(); }
    ThreadedExecutor(const ThreadedExecutor&) = delete;
    ThreadedExecutor& operator=(const ThreadedExecutor&) = delete;

    bool start(std::string& error) override;
    void stop() override;
    // The thread does the I/O: nothing waits to be served here.
    bool serve_pending() override { return false; }
    bool serve_locked(bool, bool) override { return false; }
    void run_command(std::unique_lock<std::mutex>& lock, const DeviceCommand& command) override {
        work_.hand_to_thread_locked(lock, command);
    }
    void wake() override {
        if (waiter_) waiter_->wake();
    }
    int notify_fd() const override { return notify_ ? notify_->handle() : -1; }
    void clear_notification() override {
        if (notify_) notify_->clear();
    }
    bool wait_for_room(int write_fd, bool watch, int timeout_ms) override;

    // The thread's side.
    bool stopping() const { return stop_; }
    // One wait: on the given handles (-1: not watched), a wake(), or the timeout.
    IoReady wait(int read_fd, int write_fd, int timeout_ms) {
        return waiter_->wait(read_fd, write_fd, timeout_ms);
    }
    void notify() { notify_->raise(); }

  private:
    PortWork& work_;
    std::unique_ptr<IoWaiter> waiter_;
    std::unique_ptr<Wakeup> notify_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace orva
