#pragma once
// Reference-cycle counts for "bytes per cycle". The time-stamp counter ticks at the nominal clock
// rate, not the boosted one, so the figure is per nominal cycle; elsewhere it is left out.
#include <benchmark/benchmark.h>

#include <cstdint>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace orva::bench {

inline uint64_t cycle_count() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return 0;
#endif
}

inline void report_bytes_per_cycle(benchmark::State& state, uint64_t cycles,
                                   size_t bytes_per_iter) {
    if (cycles == 0) return;
    state.counters["bytes_per_cycle"] =
        static_cast<double>(state.iterations()) * bytes_per_iter / static_cast<double>(cycles);
}

}  // namespace orva::bench
