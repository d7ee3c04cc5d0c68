#pragma once
// Paths of the built programs, for tests that run them as real processes.
namespace orva::test {
inline constexpr const char* kOrvaBinary = ORVA_BINARY;
inline constexpr const char* kNullModemBinary = ORVA_NULLMODEM_BINARY;
inline constexpr const char* kSourceDir = ORVA_SOURCE_DIR;
}  // namespace orva::test
