#pragma once
// ScriptedSender: the far end of a FakeLine playing a sending ORVA, for in-process tests of the
// receiving side. It answers what the receiver puts on the line:
//   - the receiver's SYNC: the next header attempt of the current file (its bad headers first);
//   - HEADER_BAD: SYNC again, for the next attempt;
//   - GO: the file's data (all of it, or only `data_sent` bytes), then SYNC for the next file,
//     or BATCH_END after the last;
//   - a break: REASON_REQUEST, and the byte that follows is taken as the receiver's reason.
// start() puts the first SYNC (or BATCH_END for an empty batch) on the line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "support/fake_line.h"

namespace orva::test {

struct ScriptedFile {
    HeaderBytes header{};
    std::vector<uint8_t> data;
    std::vector<HeaderBytes> bad_headers;  // sent, in order, before the good one
    std::optional<size_t> data_sent;       // fewer bytes than the file has, then silence
    std::optional<size_t> header_sent;     // fewer header bytes than a header has, then silence
};

// A header as a sender builds it; `size` defaults to the data's length.
HeaderBytes header_for(const std::string& name, const std::string& ext, uint32_t size,
                       uint8_t file_count);
// The same header with its CRC text in lower case (still the right value).
HeaderBytes with_lower_case_crc(HeaderBytes header);
// A header with the fields given byte by byte and a correct CRC, for names no sender would send.
HeaderBytes raw_header(uint8_t name_length, uint8_t ext_length, const std::string& name_field,
                       const std::string& ext_field, uint32_t size, uint8_t file_count);

class ScriptedSender {
  public:
    explicit ScriptedSender(FakeLine& line);

    // A file named name+ext with this content, announced as one of file_count files.
    ScriptedFile& add_file(const std::string& name, const std::string& ext,
                           const std::vector<uint8_t>& data, uint8_t file_count = 1);
    ScriptedFile& add_raw(const HeaderBytes& header, const std::vector<uint8_t>& data = {});
    void start();

    int syncs_answered = 0;  // SYNC answers the receiver sent
    int header_bad_seen = 0;
    int go_seen = 0;
    bool batch_end_answered = false;
    std::optional<int> reason;  // the reason byte after a break

  private:
    void on_bytes(FakeLine& line, const uint8_t* bytes, size_t n);
    void send_next_header(FakeLine& line);
    void send_data_and_next(FakeLine& line);

    FakeLine& line_;
    std::vector<ScriptedFile> files_;
    size_t current_ = 0;
    size_t attempt_ = 0;
    bool awaiting_reason_ = false;
    bool reason_requested_ = false;
};

// Bytes 0..n-1 of a repeating pattern that is no multiple of any block size.
std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed = 1);

}  // namespace orva::test
