#pragma once
// The executor of a device without a descriptor (the test fakes): the I/O work runs on the
// program's thread, whenever the program touches the port or waits, and commands at once.
#include "line/port_executor.h"

namespace orva {

class InlineExecutor final : public PortExecutor {
  public:
    explicit InlineExecutor(PortWork& work) : work_(work) {}

    bool start(std::string&) override { return true; }
    void stop() override {}
    bool serve_pending() override { return work_.pump_all(); }
    bool serve_locked(bool readable, bool writable) override {
        return work_.pump_locked(readable, writable);
    }
    void run_command(std::unique_lock<std::mutex>&, const DeviceCommand& command) override {
        work_.execute_now_locked(command);
    }
    void wake() override {}
    int notify_fd() const override { return -1; }
    void clear_notification() override {}
    bool wait_for_room(int, bool, int) override { return false; }

  private:
    PortWork& work_;
};

}  // namespace orva
