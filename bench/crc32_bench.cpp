// Throughput of the header/block checksum over one full data block, as the receiver runs it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>
#include <random>
#include <vector>

#include "cycle_counter.h"
#include "protocol/crc32.h"

namespace {

constexpr size_t kBlock = 15000;

std::vector<uint8_t> random_block() {
    std::mt19937 rng(20261222);
    std::vector<uint8_t> block(kBlock);
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    return block;
}

void BM_Crc32Block(benchmark::State& state) {
    const auto block = random_block();
    try {
        benchmark::DoNotOptimize(orva::crc32_block(block.data(), block.size()));
    } catch (const std::exception& e) {  // a build whose checksum is not written yet
        state.SkipWithError(e.what());
        return;
    }
    uint64_t cycles = 0;
    for (auto _ : state) {
        const uint64_t start = orva::bench::cycle_count();
        uint32_t crc = orva::crc32_block(block.data(), block.size());
        cycles += orva::bench::cycle_count() - start;
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
    orva::bench::report_bytes_per_cycle(state, cycles, kBlock);
}
BENCHMARK(BM_Crc32Block);

}  // namespace
