// The program's entry: the real keyboard, clock and environment, then the run.
#include <unistd.h>

#include <cstdio>

#include "core/run_context.h"
#include "platform/keyboard.h"
#include "platform/program_arguments.h"
#include "platform/standard_streams.h"
#include "platform/tick_clock.h"
#include "run/batch_driver.h"
#include "run/help_and_version.h"
#include "run/port_setup.h"

extern char** environ;

int main(int argc, char** argv) {
    orva::prepare_standard_streams();
    // Answered before anything else, so neither the terminal nor the environment matters.
    if (auto status = orva::answer_help_or_version({argv + 1, argv + argc})) return *status;
    auto context = std::make_unique<orva::RunContext>();
    orva::RunContext& ctx = *context;
    ctx.args = orva::program_arguments(argc, argv);
    for (char** item = environ; item && *item; ++item) ctx.environment.emplace_back(*item);
    // Checked before the keyboard takes the terminal, so a refusal leaves it as it was.
    double scale = 1.0;
    if (auto value = ctx.getenv("ORVA_TICK_SCALE"); !value.empty()) {
        auto parsed = orva::parse_tick_scale(value);
        if (!parsed) {
            std::fprintf(stderr, "ORVA_TICK_SCALE must be a positive number, not \"%s\"\n",
                         value.c_str());
            return 1;
        }
        scale = *parsed;
    }
    // With the line on standard output, the console cannot be there too.
    const bool line_on_standard_streams = orva::line_on_standard_streams(ctx);
    if (line_on_standard_streams) ctx.console.stream = stderr;
    auto keyboard =
        line_on_standard_streams ? orva::make_keyboard_beside_line() : orva::make_stdin_keyboard();
    auto clock = orva::make_monotonic_clock(scale);
    ctx.console.is_terminal = orva::is_control_terminal(ctx.console.stream);
    ctx.keyboard = keyboard.get();
    ctx.clock = clock.get();
    return orva::run_orva(ctx);
}
