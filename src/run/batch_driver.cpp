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
#include "run/send_loop.h"

namespace orva {

int run_orva(RunContext& ctx) {
    const int status = run_to_end(ctx, [](RunContext& ctx) {
        ctx.port_setup.break_done = false;
        ctx.console.progress_wanted = ctx.getenv("ORVA_PROGRESS") != "0";
        tick_hook(*ctx.clock, 1);
        say(ctx.report, "\nORVA file transfer protocal BETA ver %s", kVersionText);
        ctx.port_setup.port_is_open = false;
        ctx.batch.file_number = 1;
        read_command_line(ctx);
        if (ctx.settings.action == Action::send) refuse_irregular_files(ctx);
        setup_port(ctx);
        switch (ctx.settings.action) {
            case Action::send:
                return send_loop(ctx);
            case Action::receive:
                return receive_loop(ctx);
            case Action::other:
                break;
        }
        return RunOutcome{kCodeNormalEnd, EndedBy::no_action};
    });
    end_console_line(ctx.report);
    return status;
}

}  // namespace orva
