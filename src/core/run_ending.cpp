#include "core/run_ending.h"

namespace orva {

void exit_with_code(RunContext&, int code) {
    throw EndRequested{code};
}

void end_run_directly(RunContext&, int status) {
    throw DirectEndRequested{status};
}

}  // namespace orva
