#pragma once
// Puts standard output and standard error into the state the console texts assume: bytes as
// written, with no line-end translation.
namespace orva {

void prepare_standard_streams();

}  // namespace orva
