#pragma once
// What a person sees of console bytes on a terminal: the rows as the text, the carriage
// returns, line ends, cursor moves right and left and erases to the end of the line leave them.
// Any other control is kept in `unknown`, so that a test sees a control it did not expect.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orva::test {

class TerminalScreen {
  public:
    explicit TerminalScreen(std::string_view bytes) { feed(bytes); }

    void feed(std::string_view bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\r') {
                column_ = 0;
            } else if (c == '\n') {  // a terminal's output post-processing adds the return
                ++row_;
                column_ = 0;
            } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                size_t end = i + 2;
                while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9') ++end;
                if (end == bytes.size()) break;
                const std::string digits(bytes.substr(i + 2, end - i - 2));
                const size_t n = digits.empty() ? 1 : std::stoul(digits);
                control(bytes[end], n, std::string(bytes.substr(i, end - i + 1)));
                i = end;
            } else if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
                unknown += c;
            } else {
                std::string& line = at_row();
                if (line.size() <= column_) line.resize(column_ + 1, ' ');
                line[column_++] = c;
                widest = std::max(widest, column_);
            }
        }
    }

    // The row's text without its trailing blanks.
    std::string row(size_t n) const {
        if (n >= rows_.size()) return "";
        std::string line = rows_[n];
        line.erase(line.find_last_not_of(' ') + 1);
        return line;
    }
    size_t cursor_row() const { return row_; }
    size_t cursor_column() const { return column_; }

    size_t widest = 0;    // the most columns any row has used
    std::string unknown;  // controls this screen does not know

  private:
    std::string& at_row() {
        if (rows_.size() <= row_) rows_.resize(row_ + 1);
        return rows_[row_];
    }
    void control(char final_byte, size_t n, const std::string& whole) {
        if (final_byte == 'C') {
            column_ += n;
        } else if (final_byte == 'D') {
            column_ = n > column_ ? 0 : column_ - n;
        } else if (final_byte == 'K' && whole == "\x1b[K") {
            std::string& line = at_row();
            if (line.size() > column_) line.resize(column_);
        } else {
            unknown += whole;
        }
    }

    std::vector<std::string> rows_;
    size_t row_ = 0;
    size_t column_ = 0;
};

}  // namespace orva::test
