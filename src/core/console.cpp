#include "core/console.h"

#include <string>

#include "platform/standard_streams.h"

namespace orva {

void RunReporter::write_console(std::string_view text, bool show_now) {
    if (!text.empty()) {
        std::fwrite(text.data(), 1, text.size(), console_.stream);
        console_.line_open = text.back() != '\n';
    }
    if (show_now) std::fflush(console_.stream);
}

void RunReporter::show_console() {
    std::fflush(console_.stream);
}

int RunReporter::console_columns() {
    return console_.columns ? console_.columns : terminal_columns(console_.stream);
}

void RunReporter::write_log(std::string_view text) {
    log_.write(std::string(text));
}

}  // namespace orva
