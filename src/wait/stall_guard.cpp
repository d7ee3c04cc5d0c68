#include "wait/stall_guard.h"

#include "core/run_context.h"
#include "platform/keyboard.h"

namespace orva {

bool esc_pressed(RunContext& ctx) {
    if (ctx.keyboard == nullptr || !ctx.keyboard->key_waiting()) return false;
    return (ctx.keyboard->take_key() & 0xFF) == kEscKey;
}

}  // namespace orva
