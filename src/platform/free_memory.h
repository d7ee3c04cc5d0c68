#pragma once
// Free memory as the system sees it: what could be had without swapping; 0 when unknown.
namespace orva {

unsigned long free_memory_bytes();

}  // namespace orva
