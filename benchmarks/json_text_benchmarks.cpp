// Times the JSON text writer's numbers, in its two number texts: coordinates
// as annotation files hold them (a few decimals), their boxes' sizes and
// areas (up to six decimals), and any double.
//
//   json_text_benchmarks [benchmark flags]

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/json_text.h"

namespace {

using quorin::core::JsonTextWriter;
using quorin::core::NumberText;

constexpr std::size_t kCount = 100000;

std::vector<double> Values(int kind) {
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> coordinate(0.0, 40000.0);
  std::vector<double> values(kCount);
  for (double& value : values) {
    if (kind == 0) {
      value = std::round(coordinate(random) * 100.0) / 100.0;
    } else if (kind == 1) {
      value = std::round(coordinate(random) * coordinate(random) * 1e6 / 40000.0) / 1e6;
    } else {
      // A random significand in [1, 2), scaled like a coordinate.
      const std::uint64_t bits =
          (random() & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{0x3FF} << 52);
      std::memcpy(&value, &bits, sizeof value);
      value *= coordinate(random);
    }
  }
  return values;
}

// range(0): 0 coordinates, 1 areas, 2 any double; range(1): 1 shortest, 0
// the JSON library's text.
void BM_Numbers(benchmark::State& state) {
  const std::vector<double> values = Values(static_cast<int>(state.range(0)));
  const NumberText style = state.range(1) == 1 ? NumberText::kShortest : NumberText::kJsonLibrary;
  for (auto _ : state) {
    JsonTextWriter out(-1, kCount * 24, style);
    out.Numbers(values.data(), values.data() + values.size());
    benchmark::DoNotOptimize(out.Finish());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}

BENCHMARK(BM_Numbers)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"values", "shortest"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
