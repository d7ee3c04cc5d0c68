// POSIX streams carry bytes as written already.
#include "platform/standard_streams.h"

namespace orva {

void prepare_standard_streams() {}

}  // namespace orva
