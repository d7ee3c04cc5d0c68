#pragma once
#include "core/run_ending.h"
namespace orva {
struct Link;
// The aborting side: break, then the code as the reason byte when asked. What is still queued
// for the line goes out ahead of the break when it ends a file reported sent
// (`queued_output_is_whole_file`), and is discarded otherwise.
void send_break_and_reason(const Link& link, ErrorCode code, bool queued_output_is_whole_file);
// The side that received a break: asks for the reason and returns it as the new code.
ErrorCode receive_break_reason(const Link& link);
}  // namespace orva
