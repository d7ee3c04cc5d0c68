#pragma once
namespace orva {
// The build gives the version (the project's, in CMakeLists.txt).
constexpr const char* kVersionText = ORVA_VERSION;
}  // namespace orva
