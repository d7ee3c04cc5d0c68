/*
 * Gathers console key presses, standard input bytes and interrupts into one queue of key codes.
 * key_waiting() and take_key() both call absorb_input() first, which moves what has arrived into
 * the queue. Once input has ended, at_end_ stops further reads, but interrupts still queue ESC and
 * keys already queued can still be taken.
 */
#include "platform/win32/console_keyboard.h"

#include <algorithm>

#include "platform/win32/wait_handle.h"

namespace orva::win32 {

ConsoleKeyboard::ConsoleKeyboard(std::unique_ptr<ConsoleApi> api)
    : api_(std::move(api)), kind_(api_->input_kind()) {
    at_end_ = kind_ == InputKind::OtherDevice || kind_ == InputKind::None;
    // Interrupts counted before this point give no ESC.
    interrupts_seen_ = api_->interrupts();
}

void ConsoleKeyboard::add_wait_fds(std::vector<int>& fds) const {
    std::vector<void*> objects;
    api_->wait_objects(objects);
    for (void* object : objects) fds.push_back(handle_as_wait_id(object));
}

bool ConsoleKeyboard::key_waiting() {
    absorb_input();
    return !keys_.empty();
}

int ConsoleKeyboard::take_key() {
    absorb_input();
    if (keys_.empty()) return -1;
    int key = keys_.front();
    keys_.pop_front();
    return key;
}

void ConsoleKeyboard::absorb_input() {
    // One ESC for each interrupt since the last call; comparing with != stays right when the
    // counter wraps.
    for (uint32_t now = api_->interrupts(); interrupts_seen_ != now; ++interrupts_seen_)
        keys_.push_back(kEscKey);
    if (at_end_) return;
    if (kind_ == InputKind::Console) {
        std::vector<KeyPress> presses;
        if (!api_->take_key_presses(presses)) {
            at_end_ = true;  // a console that does not answer gives no keys again
            return;
        }
        for (const KeyPress& press : presses) {
            if (press.virtual_key == kVirtualKeyEscape)
                keys_.push_back(kEscKey);
            else if (press.character != 0)
                keys_.push_back(static_cast<int>(press.character & 0xFF));
        }
        return;
    }
    size_t n = 64;
    if (kind_ == InputKind::Pipe && !api_->bytes_waiting(n)) {
        at_end_ = true;
        return;
    }
    // A pipe that is open but empty: reading now could block, and this is not the end of input.
    if (n == 0) return;
    uint8_t buffer[64];
    long got = api_->read_bytes(buffer, std::min<size_t>(n, sizeof buffer));
    if (got <= 0) {
        at_end_ = true;  // never a key again
        return;
    }
    for (long i = 0; i < got; ++i) keys_.push_back(buffer[i]);
}

}  // namespace orva::win32
