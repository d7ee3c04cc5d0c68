#include "run/batch_driver.h"

#include "exit/error_codes.h"
#include "exit/exit.h"
#include "line/port_setup.h"
#include "line/serial_port.h"
#include "run/command_line.h"
#include "run/receive_loop.h"
#include "run/run_context.h"

namespace orva {

int run_orva(RunContext& ctx) {
    try {
        ctx.port_setup.break_done = false;
        tick_hook(*ctx.clock, 1);
        say(ctx, "\nORVA file transfer protocal BETA ver %s", kVersionText);
        ctx.port_setup.port_is_open = false;
        ctx.batch.file_is_open = false;
        ctx.batch.file_number = 1;
        read_command_line(ctx);
        setup_port(ctx);
        switch (ctx.settings.action) {
            case 'S':
                send_loop(ctx);
            case 'R':
                receive_loop(ctx);
            default:
                exit_with_code(ctx, kCodeNormalEnd);
        }
    } catch (const RunEnded& ended) {
        return ended.status;
    }
}

}  // namespace orva
