#pragma once
// Placeholders for parts still being built. Each owner deletes its file when its part lands.
#include <stdexcept>
#include <string>
#define ORVA_PENDING(what) throw std::logic_error(std::string("not built yet: ") + (what))
