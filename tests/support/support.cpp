// Shared test helpers live in this folder.
#include "support/process.h"
