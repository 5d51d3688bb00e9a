// Times the polygon checks on circle-like outlines of growing size (the
// crossing sweep should grow as n log n, the area sweep about linearly while
// few edges share a slab), on stars and outlines of random points, whose
// crossings grow as the square of their vertices, how long the area sweep
// takes to give up, and the area of outlines as annotation files hold them.
//
//   polygon_checks_benchmarks [benchmark flags]

#include <cmath>
#include <cstddef>
#include <optional>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "dataset/polygon_checks.h"

namespace {

using quorin::dataset::Outline;

// `count` vertices going `turns` times round a circle.
Outline CircleOf(std::size_t count, int turns) {
  constexpr double kPi = 3.14159265358979323846;
  Outline outline;
  for (std::size_t i = 0; i < count; ++i) {
    const double angle = 2.0 * kPi * turns * static_cast<double>(i) / static_cast<double>(count);
    outline.push_back(500.0 + 400.0 * std::cos(angle));
    outline.push_back(500.0 + 400.0 * std::sin(angle));
  }
  return outline;
}

// Every `step`-th of `count` points round a circle; `count` spikes, each
// edge crossing 2 (step - 1) others, when the two have no common divisor.
Outline StarOf(std::size_t count, std::size_t step) {
  constexpr double kPi = 3.14159265358979323846;
  Outline outline;
  for (std::size_t i = 0; i < count; ++i) {
    const double angle =
        2.0 * kPi * static_cast<double>((i * step) % count) / static_cast<double>(count);
    outline.push_back(500.0 + 400.0 * std::cos(angle));
    outline.push_back(500.0 + 400.0 * std::sin(angle));
  }
  return outline;
}

// `count` points drawn evenly from a square, to a hundredth of a pixel.
Outline RandomOutlineOf(std::size_t count) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> coordinate(0.0, 1000.0);
  Outline outline(2 * count);
  for (double& value : outline) value = std::round(coordinate(random) * 100.0) / 100.0;
  return outline;
}

void BM_CrossesItselfSimple(benchmark::State& state) {
  const Outline circle = CircleOf(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(quorin::dataset::CrossesItself(circle));
  state.SetComplexityN(state.range(0));
}

void BM_MaskAreaSimple(benchmark::State& state) {
  const Outline circle = CircleOf(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(quorin::dataset::MaskArea(circle));
  state.SetComplexityN(state.range(0));
}

// Two laps: every edge crosses about two others.
void BM_MaskAreaTwoLaps(benchmark::State& state) {
  const Outline circle = CircleOf(static_cast<std::size_t>(state.range(0)) + 1, 2);
  for (auto _ : state) benchmark::DoNotOptimize(quorin::dataset::MaskArea(circle));
  state.SetComplexityN(state.range(0));
}

// A third of the way round from one spike to the next: about count^2 / 3
// crossings, spread over the slabs.
void BM_CrossingMaskAreaStar(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const Outline star = StarOf(count, count / 3);
  for (auto _ : state) benchmark::DoNotOptimize(quorin::dataset::CrossingMaskArea(star));
}

// Random points: every slab holds edges from all over the outline, which
// cross there. Three thousand of them cross too often to measure.
void BM_CrossingMaskAreaRandom(benchmark::State& state) {
  const Outline outline = RandomOutlineOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quorin::dataset::CrossingMaskArea(outline));
}

void BM_CrossesItselfRandom(benchmark::State& state) {
  const Outline outline = RandomOutlineOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quorin::dataset::CrossesItself(outline));
}

// Outlines as annotation files hold them, to a hundredth of a pixel: slices
// of a wandering walk closed by one straight edge (most cross themselves), or
// drawn round a centre at uneven spacing and radius (none does).
std::vector<Outline> OutlinesAsInFiles(bool drawn) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> size(4, 300);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto grid = [](double value) { return std::round(value * 100.0) / 100.0; };
  std::vector<Outline> outlines(1000);
  for (Outline& outline : outlines) {
    const int count = size(random);
    double x = 2000.0;
    double y = 2000.0;
    double angle = 0.0;
    const double radius = 12.0 + 288.0 * unit(random);
    const double phase = 6.3 * unit(random);
    for (int i = 0; i < count; ++i) {
      if (drawn) {
        const double around = 6.283185307179586 * (i + 0.4 * std::sin(6.28 * i / count)) / count;
        const double r =
            radius * (1.0 + 0.2 * std::sin(around + phase) + 0.2 * std::sin(3 * around));
        x = 2000.0 + r * std::cos(around);
        y = 2000.0 + r * std::sin(around);
      } else {
        angle += -0.4 + unit(random);
        x += 6.0 * std::cos(angle);
        y += 6.0 * std::sin(angle);
      }
      outline.push_back(grid(x));
      outline.push_back(grid(y));
    }
  }
  return outlines;
}

// The crossing check on 1,000 outlines of each form (range(0): drawn), the
// pruned check (range(1) = 1) against the sweep alone.
void BM_CrossesItselfAsInFiles(benchmark::State& state) {
  const std::vector<Outline> outlines = OutlinesAsInFiles(state.range(0) == 1);
  const bool pruned = state.range(1) == 1;
  for (auto _ : state) {
    std::size_t crossing = 0;
    for (const Outline& outline : outlines) {
      crossing += pruned ? quorin::dataset::CrossesItself(outline)
                         : quorin::dataset::CrossesItselfBySweep(outline);
    }
    benchmark::DoNotOptimize(crossing);
    state.counters["crossing"] = static_cast<double>(crossing);
  }
}

// The area of the outlines of each form that cross themselves (range(0):
// drawn, of which none does): range(1) = 0, the crossing check followed by
// the slab sweep; 1, the check and the area in one pass; 2, the same pass
// with the pairs of edges always walked in the order of their left sides.
void BM_MaskAreaAsInFiles(benchmark::State& state) {
  const std::vector<Outline> outlines = OutlinesAsInFiles(state.range(0) == 1);
  const auto way = state.range(1);
  for (auto _ : state) {
    double total = 0.0;
    for (const Outline& outline : outlines) {
      if (way == 1) {
        total += quorin::dataset::MaskAreaIfCrossing(outline).value_or(0.0);
      } else if (way == 2) {
        total += quorin::dataset::MaskAreaIfCrossingInWalkOrder(outline).value_or(0.0);
      } else if (quorin::dataset::CrossesItself(outline)) {
        total += quorin::dataset::CrossingMaskAreaBySweep(outline);
      }
    }
    benchmark::DoNotOptimize(total);
  }
}

// A comb whose last vertex lies on its base, so that edges touch: every slab
// holds all the teeth, so the area sweep gives up at its bound on the work.
void BM_MaskAreaGivesUp(benchmark::State& state) {
  const int teeth = static_cast<int>(state.range(0));
  Outline comb = {0, 0, 2.0 * teeth, 0, 2.0 * teeth, 1};
  for (int k = teeth - 1; k >= 0; --k) {
    const double top = 2.0 + static_cast<double>(k) / teeth;
    comb.insert(comb.end(), {2.0 * k + 1, 1, 2.0 * k + 1, top, 2.0 * k, top, 2.0 * k, 1});
  }
  comb.insert(comb.end(), {1, 0});
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(quorin::dataset::MaskArea(comb));
      state.SkipWithError("the comb was measured");
    } catch (const quorin::dataset::PolygonTooComplex&) {
    }
  }
}

BENCHMARK(BM_CrossesItselfSimple)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);
BENCHMARK(BM_MaskAreaSimple)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_MaskAreaTwoLaps)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_CrossingMaskAreaStar)->Arg(31)->Arg(301)->Arg(3001)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CrossingMaskAreaRandom)->Arg(30)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CrossesItselfRandom)->Arg(30)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaskAreaGivesUp)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrossesItselfAsInFiles)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"drawn", "pruned"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskAreaAsInFiles)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"drawn", "way"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
