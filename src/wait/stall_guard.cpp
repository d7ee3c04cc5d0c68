#include "wait/stall_guard.h"

#include "core/link.h"
#include "platform/keyboard.h"

namespace orva {

bool esc_pressed(const Link& link) {
    if (link.keyboard == nullptr || !link.keyboard->key_waiting()) return false;
    return (link.keyboard->take_key() & 0xFF) == kEscKey;
}

}  // namespace orva
