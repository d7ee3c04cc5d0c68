#pragma once
// The transfer log named by OLOG: an append-mode stream with one owner, closed by its
// destructor on any path that skips the ending's close.
#include <cstdio>
#include <string>

namespace orva {

enum class LogState {
    not_named,  // OLOG is not set
    named,      // OLOG is set; the log is open once the command line has opened it
    failed,     // OLOG is set but the log could not be opened
};

class LogFile {
  public:
    LogFile() = default;
    ~LogFile() { close(); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens `path` for appending; false (and closed) when it cannot be opened.
    bool open_append(const std::string& path);
    // Takes over a stream already open (tests open their own).
    void adopt(std::FILE* stream);
    bool is_open() const { return stream_ != nullptr; }
    std::FILE* stream() const { return stream_; }
    // Writes the text and flushes it, so that a record survives a later crash.
    void write(const std::string& text);
    void close();

  private:
    std::FILE* stream_ = nullptr;
};

// Whether log texts are written: the log is named and open.
inline bool log_in_use(LogState state, const LogFile& log) {
    return state == LogState::named && log.is_open();
}

}  // namespace orva
