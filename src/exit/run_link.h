#pragma once
// The narrow link that the layers below the run are given of its context.
#include "core/link.h"

namespace orva {
struct RunContext;
// The context's port (none before port setup allocates one), clock, keyboard, reporter and CTS
// hold record. Holds references into the context: it lives no longer than the context does.
Link link_of(RunContext& ctx);
}  // namespace orva
