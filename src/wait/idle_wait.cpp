#include "wait/idle_wait.h"

#include <vector>

#include "line/port_engine.h"
#include "core/run_context.h"
#include "line/serial_port.h"

namespace orva {

void idle_wait(RunContext& ctx) {
    PortEngine* engine = ctx.port && ctx.port->engine ? ctx.port->engine.get() : nullptr;
    // An inline engine does its I/O here; when that brought news the pass ends without waiting.
    if (engine && engine->attached() && engine->is_inline() && engine->service()) return;
    std::vector<int> fds;
    fds.reserve(4);
    if (engine && engine->notify_fd() >= 0) fds.push_back(engine->notify_fd());
    if (ctx.keyboard) ctx.keyboard->add_wait_fds(fds);
    ctx.clock->wait_for_event_or_tick(fds);
    if (engine) engine->clear_notification();
    if (ctx.keyboard) ctx.keyboard->absorb_input();
}

}  // namespace orva
