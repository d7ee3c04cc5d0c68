#pragma once
// The Windows keyboard: console key presses (ESC is the ESC key; other keys give the character
// they type, keys that type nothing are dropped), or the bytes of piped standard input as on
// Linux. Ctrl-C, Ctrl-Break and closing the console act as ESC.
#include <deque>
#include <memory>

#include "platform/keyboard.h"
#include "platform/win32/console_api.h"

namespace orva::win32 {

class ConsoleKeyboard : public Keyboard {
  public:
    explicit ConsoleKeyboard(std::unique_ptr<ConsoleApi> api);

    bool key_waiting() override;
    int take_key() override;
    // The console's input and the interrupt event, as handle values (wait_handle.h).
    void add_wait_fds(std::vector<int>& fds) const override;
    void absorb_input() override;
    bool interactive() const override { return kind_ == InputKind::Console; }

    void wait_objects(std::vector<void*>& out) const { api_->wait_objects(out); }

  private:
    std::unique_ptr<ConsoleApi> api_;
    InputKind kind_;
    bool at_end_ = false;
    uint32_t interrupts_seen_ = 0;
    std::deque<int> keys_;
};

}  // namespace orva::win32
