#pragma once
// ScriptedReceiver: the far end of a FakeLine playing the receiving side of the protocol, for
// in-process tests of the sending side. It echoes SYNC (when told to), collects each 30-byte
// header, answers it with the next scripted verdict, takes the announced number of data bytes,
// answers BATCH_END, and answers REASON_REQUEST with a reason code.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "support/fake_line.h"

namespace orva::test {

class ScriptedReceiver {
  public:
    static constexpr int kSilent = -1;  // a verdict that never comes

    explicit ScriptedReceiver(FakeLine& line);

    // --- Script.
    bool answer_sync = true;
    std::deque<int> verdicts;  // GO, HEADER_BAD or kSilent, one per header; GO when empty
    // The reply to each SYNC in turn ({SYNC} once they run out). A reply that ends in SYNC is an
    // echo and a header follows; any other reply (stray bytes) leaves it waiting for SYNC.
    std::deque<std::vector<uint8_t>> sync_replies;
    std::vector<uint8_t> before_verdict;  // delivered just before each verdict
    // Answers a header whose CRC does not match with HEADER_BAD, as a real receiver does,
    // without using up a scripted verdict. Off, any header is taken as it comes.
    bool refuses_bad_crc = false;
    bool answer_batch_end = true;
    int reason = kSilent;  // the byte sent in answer to REASON_REQUEST

    // --- What it saw.
    int syncs = 0;
    int batch_ends = 0;
    int reason_requests = 0;
    std::vector<HeaderBytes> headers;
    std::vector<std::vector<uint8_t>> files;  // the data bytes of each accepted header
    std::vector<uint8_t> stray;               // bytes outside every expected place

  private:
    void take(FakeLine& line, uint8_t byte);
    enum class State { idle, header, data } state_ = State::idle;
    HeaderBytes header_{};
    size_t header_fill_ = 0;
    uint32_t data_left_ = 0;
};

}  // namespace orva::test
