#include "exit/run_link.h"

#include "core/run_context.h"

namespace orva {

Link link_of(RunContext& ctx) {
    return Link{ctx.port.get(), *ctx.clock, ctx.keyboard, ctx.report, ctx.hold};
}

}  // namespace orva
