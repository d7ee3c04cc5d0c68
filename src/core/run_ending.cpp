#include "core/run_ending.h"

#include <utility>

namespace orva {

void end_run(int code, std::string cause) {
    throw EndRequested{code, std::move(cause)};
}

void end_run_directly(int status) {
    throw DirectEndRequested{status};
}

}  // namespace orva
