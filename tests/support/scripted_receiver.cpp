#include "support/scripted_receiver.h"

namespace orva::test {

ScriptedReceiver::ScriptedReceiver(FakeLine& line) {
    line.peer = [this](FakeLine& l, std::span<const uint8_t> bytes) {
        for (uint8_t byte : bytes) take(l, byte);
    };
}

void ScriptedReceiver::take(FakeLine& line, uint8_t byte) {
    switch (state_) {
        case State::header:
            header_[header_fill_++] = byte;
            if (header_fill_ < kHeaderSize) return;
            headers.push_back(header_);
            state_ = State::idle;
            {
                int verdict = GO;
                if (refuses_bad_crc && !header_crc_ok(header_)) {
                    verdict = HEADER_BAD;
                } else if (!verdicts.empty()) {
                    verdict = verdicts.front();
                    verdicts.pop_front();
                }
                if (!before_verdict.empty()) line.deliver(before_verdict);
                if (verdict == kSilent) return;
                line.deliver({static_cast<uint8_t>(verdict)});
                if (verdict != GO) return;
            }
            files.emplace_back();
            data_left_ = 0;
            for (size_t i = 0; i < 4; ++i)
                data_left_ |= static_cast<uint32_t>(header_[kHeaderSizeOffset + i]) << (8 * i);
            if (data_left_ > 0) state_ = State::data;
            return;
        case State::data:
            files.back().push_back(byte);
            if (--data_left_ == 0) state_ = State::idle;
            return;
        case State::idle:
            break;
    }
    if (byte == SYNC) {
        ++syncs;
        if (!answer_sync) return;
        std::vector<uint8_t> reply{SYNC};
        if (!sync_replies.empty()) {
            reply = sync_replies.front();
            sync_replies.pop_front();
        }
        if (!reply.empty()) line.deliver(reply);
        if (reply.empty() || reply.back() != SYNC) return;
        header_fill_ = 0;
        state_ = State::header;
    } else if (byte == BATCH_END) {
        ++batch_ends;
        if (answer_batch_end) line.deliver({BATCH_END});
    } else if (byte == REASON_REQUEST) {
        ++reason_requests;
        if (reason != kSilent) line.deliver({static_cast<uint8_t>(reason)});
    } else {
        stray.push_back(byte);
    }
}

}  // namespace orva::test
