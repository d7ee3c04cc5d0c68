#pragma once
// ScriptedKeyboard: a Keyboard for in-process tests. Keys are queued with press() (waiting at
// once) or press_at() (waiting from a given tick of the clock on). `checks` counts key_waiting()
// calls and `taken` the keys the program took, so tests can see how the program polled.
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/keyboard.h"
#include "platform/tick_clock.h"

namespace orva::test {

class ScriptedKeyboard : public Keyboard {
  public:
    explicit ScriptedKeyboard(TickClock* clock = nullptr) : clock_(clock) {}

    void press(int key) { keys_.push_back({0, key}); }
    void press_at(uint32_t tick, int key) { keys_.push_back({tick, key}); }
    size_t pending() const { return keys_.size(); }

    bool key_waiting() override {
        ++checks;
        return due();
    }
    int take_key() override {
        if (!due()) return -1;
        int key = keys_.front().key;
        keys_.pop_front();
        ++taken;
        return key;
    }
    void add_wait_fds(std::vector<int>&) const override {}
    bool interactive() const override { return interactive_flag; }

    bool interactive_flag = false;
    int checks = 0;
    int taken = 0;

  private:
    struct Key {
        uint32_t tick;
        int key;
    };
    bool due() const {
        if (keys_.empty()) return false;
        return keys_.front().tick == 0 || (clock_ && clock_->now() >= keys_.front().tick);
    }
    TickClock* clock_;
    std::deque<Key> keys_;
};

}  // namespace orva::test
