#include "platform/key_sequence.h"

#include "platform/keyboard.h"

namespace orva {

void KeySequenceParser::feed(uint8_t byte, TimePoint now, std::deque<int>& keys) {
    switch (state_) {
        case State::kGround:
            break;
        case State::kEscape:
            if (byte == '[') {
                state_ = State::kCsi;
            } else if (byte == 'O') {
                state_ = State::kSs3;
            } else if (byte == kEscKey) {
                keys.push_back(kEscKey);  // ESC pressed twice: the first one stands alone
            } else {
                keys.push_back(kSequenceKey);  // Alt and a key
                state_ = State::kGround;
                return;
            }
            deadline_ = now + kLoneEscWait;
            return;
        case State::kCsi:
            if (byte >= 0x20 && byte <= 0x3F) {  // parameters and intermediates
                deadline_ = now + kLoneEscWait;
                return;
            }
            keys.push_back(kSequenceKey);
            state_ = State::kGround;
            if (byte >= 0x40 && byte <= 0x7E) return;  // the final byte
            break;  // cut short by a control byte or a new ESC, which count on their own
        case State::kSs3:
            keys.push_back(kSequenceKey);
            state_ = State::kGround;
            if (byte != kEscKey) return;
            break;
    }
    if (byte == kEscKey) {
        state_ = State::kEscape;
        deadline_ = now + kLoneEscWait;
    } else {
        keys.push_back(byte);
    }
}

void KeySequenceParser::expire(TimePoint now, std::deque<int>& keys) {
    if (state_ != State::kGround && now >= deadline_) settle(keys);
}

void KeySequenceParser::finish(std::deque<int>& keys) {
    if (state_ != State::kGround) settle(keys);
}

std::optional<KeySequenceParser::TimePoint> KeySequenceParser::deadline() const {
    if (state_ == State::kGround) return std::nullopt;
    return deadline_;
}

void KeySequenceParser::settle(std::deque<int>& keys) {
    keys.push_back(state_ == State::kEscape ? kEscKey : kSequenceKey);
    state_ = State::kGround;
}

}  // namespace orva
