#pragma once
// The run's console and log as the layers below the run see them: one Reporter.
#include <cstdio>
#include <string_view>

#include "core/log_file.h"
#include "core/reporter.h"

namespace orva {

// The console stream, and what the run knows of it.
struct Console {
    std::FILE* stream = stdout;
    // The stream is a terminal that takes cursor controls: decided once, where it is chosen.
    bool is_terminal = false;
    int columns = 0;              // the terminal's width; 0: ask the terminal
    bool progress_wanted = true;  // ORVA_PROGRESS is not 0
    bool line_open = false;       // the last text did not end its line
};

// Console texts to the run's console, log texts to its log while that is named and open.
class RunReporter final : public Reporter {
  public:
    RunReporter(Console& console, LogFile& log, const LogState& log_state)
        : console_(console), log_(log), log_state_(log_state) {}

    void write_console(std::string_view text, bool show_now) override;
    void show_console() override;
    bool console_line_open() const override { return console_.line_open; }
    bool shows_progress() const override {
        return console_.is_terminal && console_.progress_wanted;
    }
    int console_columns() override;
    bool logging() const override { return log_in_use(log_state_, log_); }
    void write_log(std::string_view text) override;

  private:
    Console& console_;
    LogFile& log_;
    const LogState& log_state_;
};

}  // namespace orva
