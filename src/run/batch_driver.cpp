#include "run/batch_driver.h"

#include "core/console.h"
#include "core/error_codes.h"
#include "core/run_context.h"
#include "core/run_ending.h"
#include "exit/ending.h"
#include "line/serial_port.h"
#include "run/command_line.h"
#include "run/port_setup.h"
#include "run/receive_loop.h"

namespace orva {

int run_orva(RunContext& ctx) {
    auto status = run_until_end(ctx, [](RunContext& ctx) {
        ctx.port_setup.break_done = false;
        tick_hook(*ctx.clock, 1);
        say(ctx, "\nORVA file transfer protocal BETA ver %s", kVersionText);
        ctx.port_setup.port_is_open = false;
        ctx.batch.file_number = 1;
        read_command_line(ctx);
        if (ctx.settings.action == Action::send) refuse_irregular_files(ctx);
        setup_port(ctx);
        switch (ctx.settings.action) {
            case Action::send:
                send_loop(ctx);
            case Action::receive:
                receive_loop(ctx);
            default:
                exit_with_code(ctx, kCodeNormalEnd);
        }
    });
    // Every path of the run ends through exit_with_code, so the step never returns.
    const int result = status ? *status : finish_run(ctx, kCodeNormalEnd);
    end_console_line(ctx);
    return result;
}

}  // namespace orva
