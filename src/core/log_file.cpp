#include "core/log_file.h"

namespace orva {

bool LogFile::open_append(const std::string& path) {
    close();
    // Binary: the records are the same bytes on every system (no CR added before LF).
    stream_ = std::fopen(path.c_str(), "ab");
    return stream_ != nullptr;
}

void LogFile::adopt(std::FILE* stream) {
    close();
    stream_ = stream;
}

void LogFile::write(const std::string& text) {
    if (!stream_ || text.empty()) return;
    std::fputs(text.c_str(), stream_);
    std::fflush(stream_);
}

void LogFile::close() {
    if (!stream_) return;
    std::fflush(stream_);
    std::fclose(stream_);
    stream_ = nullptr;
}

}  // namespace orva
