#include "support/scripted_sender.h"

#include <cctype>
#include <cstring>

#include "protocol/crc32.h"

namespace orva::test {

HeaderBytes header_for(const std::string& name, const std::string& ext, uint32_t size,
                       uint8_t file_count) {
    TransferHeader header;
    header.name_length = static_cast<uint8_t>(name.size());
    header.ext_length = static_cast<uint8_t>(ext.size());
    header.name = name;
    header.ext = ext;
    header.file_size = size;
    header.file_count = file_count;
    return encode_header(header);
}

HeaderBytes with_lower_case_crc(HeaderBytes header) {
    for (size_t i = kHeaderCrcOffset; i < kHeaderSize; ++i)
        header[i] = static_cast<uint8_t>(std::tolower(header[i]));
    return header;
}

HeaderBytes raw_header(uint8_t name_length, uint8_t ext_length, const std::string& name_field,
                       const std::string& ext_field, uint32_t size, uint8_t file_count) {
    HeaderBytes bytes{};
    bytes[kHeaderNameLengthOffset] = name_length;
    bytes[kHeaderExtLengthOffset] = ext_length;
    std::memcpy(&bytes[kHeaderNameOffset], name_field.data(),
                std::min<size_t>(name_field.size(), kHeaderExtOffset - kHeaderNameOffset));
    std::memcpy(&bytes[kHeaderExtOffset], ext_field.data(),
                std::min<size_t>(ext_field.size(), kHeaderSizeOffset - kHeaderExtOffset));
    for (size_t i = 0; i < 4; ++i)
        bytes[kHeaderSizeOffset + i] = static_cast<uint8_t>(size >> (8 * i));
    bytes[kHeaderCountOffset] = file_count;
    const std::string text = crc_text(crc32_block(bytes.data(), kHeaderCrcOffset));
    std::memcpy(&bytes[kHeaderCrcOffset], text.data(), 8);
    return bytes;
}

ScriptedSender::ScriptedSender(FakeLine& line) : line_(line) {
    line_.peer = [this](FakeLine& l, std::span<const uint8_t> bytes) {
        on_bytes(l, bytes.data(), bytes.size());
    };
    line_.on_break = [this](FakeLine& l, bool on) {
        // A sender that sees a break stops sending, and asks once the break is over.
        if (on) {
            l.discard_input();
            return;
        }
        if (reason_requested_) return;
        reason_requested_ = true;
        awaiting_reason_ = true;
        l.deliver({REASON_REQUEST});
    };
}

ScriptedFile& ScriptedSender::add_file(const std::string& name, const std::string& ext,
                                       const std::vector<uint8_t>& data, uint8_t file_count) {
    return add_raw(header_for(name, ext, static_cast<uint32_t>(data.size()), file_count), data);
}

ScriptedFile& ScriptedSender::add_raw(const HeaderBytes& header, const std::vector<uint8_t>& data) {
    files_.push_back({header, data, {}, std::nullopt, std::nullopt});
    return files_.back();
}

void ScriptedSender::start() {
    line_.deliver({files_.empty() ? BATCH_END : SYNC});
}

void ScriptedSender::on_bytes(FakeLine& line, const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t byte = bytes[i];
        if (awaiting_reason_) {
            awaiting_reason_ = false;
            reason = byte;
            continue;
        }
        if (byte == SYNC) {
            ++syncs_answered;
            send_next_header(line);
        } else if (byte == HEADER_BAD) {
            ++header_bad_seen;
            ++attempt_;
            line.deliver({SYNC});
        } else if (byte == GO) {
            ++go_seen;
            send_data_and_next(line);
        } else if (byte == BATCH_END) {
            batch_end_answered = true;
        }
    }
}

void ScriptedSender::send_next_header(FakeLine& line) {
    if (current_ >= files_.size()) return;
    const ScriptedFile& file = files_[current_];
    const HeaderBytes& header =
        attempt_ < file.bad_headers.size() ? file.bad_headers[attempt_] : file.header;
    line.deliver(std::span<const uint8_t>(header.data(), file.header_sent.value_or(header.size())));
}

void ScriptedSender::send_data_and_next(FakeLine& line) {
    if (current_ >= files_.size()) return;
    const ScriptedFile& file = files_[current_];
    const size_t count = file.data_sent ? *file.data_sent : file.data.size();
    line.deliver(std::span<const uint8_t>(file.data.data(), count));
    if (file.data_sent) return;  // then silence
    ++current_;
    attempt_ = 0;
    line.deliver({current_ < files_.size() ? SYNC : BATCH_END});
}

std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    uint32_t state = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

}  // namespace orva::test
