#include "dataset/polygon_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quorin::dataset::ClippedPolygon;
using quorin::dataset::ClipToImage;
using quorin::dataset::CrossesItself;
using quorin::dataset::CrossesItselfBySweep;
using quorin::dataset::CrossingMaskArea;
using quorin::dataset::CrossingMaskAreaBySweep;
using quorin::dataset::GeometryOfOutline;
using quorin::dataset::HasNoArea;
using quorin::dataset::MaskArea;
using quorin::dataset::MaskAreaIfCrossing;
using quorin::dataset::MaskAreaIfCrossingInWalkOrder;
using quorin::dataset::Outline;
using quorin::dataset::PolygonTooComplex;
using quorin::dataset::ReachesOutsideImage;

constexpr double kPi = 3.14159265358979323846;

// Just above and just below 0.5: a vertex one step off the diagonal from
// (-12, -12) to (12, 12), which differences in plain doubles cannot tell from
// a vertex on it.
const double kAboveHalf = std::nextafter(0.5, 1.0);
const double kBelowHalf = std::nextafter(0.5, 0.0);

const Outline kSquare = {0, 0, 4, 0, 4, 4, 0, 4};
const Outline kBowtie = {0, 0, 4, 4, 4, 0, 0, 4};

// `count` vertices around a circle; `turns` laps.
Outline CircleOf(std::size_t count, double radius, int turns = 1) {
  Outline outline;
  for (std::size_t i = 0; i < count; ++i) {
    const double angle = 2.0 * kPi * turns * static_cast<double>(i) / static_cast<double>(count);
    outline.push_back(500.0 + radius * std::cos(angle));
    outline.push_back(500.0 + radius * std::sin(angle));
  }
  return outline;
}

// Every `step`-th of `count` points around a circle: a star with `count`
// spikes when step is near count / 2.
Outline StarOf(std::size_t count, std::size_t step) {
  Outline outline;
  for (std::size_t i = 0; i < count; ++i) {
    const double angle =
        2.0 * kPi * static_cast<double>((i * step) % count) / static_cast<double>(count);
    outline.push_back(100.0 * std::cos(angle));
    outline.push_back(100.0 * std::sin(angle));
  }
  return outline;
}

struct CrossingCase {
  const char* name;
  Outline outline;
  bool crosses;
};

class Crossing : public ::testing::TestWithParam<CrossingCase> {};

TEST_P(Crossing, FindsMeetingEdges) {
  EXPECT_EQ(CrossesItself(GetParam().outline), GetParam().crosses);
  EXPECT_EQ(CrossesItselfBySweep(GetParam().outline), GetParam().crosses);
}

INSTANTIATE_TEST_SUITE_P(
    Outlines, Crossing,
    ::testing::Values(
        CrossingCase{"Square", kSquare, false},
        CrossingCase{"SquareClosedByRepeatingFirstVertex", {0, 0, 4, 0, 4, 4, 0, 4, 0, 0}, false},
        CrossingCase{"SquareWithRepeatedVertex", {0, 0, 4, 0, 4, 0, 4, 4, 0, 4}, false},
        CrossingCase{"VertexInTheMiddleOfAStraightSide", {0, 0, 2, 0, 4, 0, 4, 4, 0, 4}, false},
        CrossingCase{"ConcaveComb",
                     {0, 0, 6, 0, 6, 4, 5, 4, 5, 1, 4, 1, 4, 4, 2, 4, 2, 1, 1, 1, 1, 4, 0, 4},
                     false},
        CrossingCase{
            "SidesApartOnOneLine", {0, 0, 1, 0, 1, 1, 2, 1, 2, 0, 3, 0, 3, 3, 0, 3}, false},
        // Star-shaped around the mean of its vertices, each way round.
        CrossingCase{"ConcaveStar", {0, 0, 4, 1, 8, 0, 7, 4, 8, 8, 4, 7, 0, 8, 1, 4}, false},
        CrossingCase{
            "ConcaveStarClockwise", {1, 4, 0, 8, 4, 7, 8, 8, 7, 4, 8, 0, 4, 1, 0, 0}, false},
        CrossingCase{"TwiceRoundTheCentre", StarOf(7, 2), true},
        CrossingCase{"Bowtie", kBowtie, true},
        CrossingCase{"CollinearTriangleFoldsBack", {0, 0, 2, 0, 1, 0}, true},
        CrossingCase{"SpikeOutAndBackAlongOneLine", {0, 0, 4, 0, 4, 4, 2, 4, 5, 4, 0, 4}, true},
        CrossingCase{"LoopsTouchingAtARepeatedVertex", {0, 0, 2, 2, 4, 0, 4, 4, 2, 2, 0, 4}, true},
        CrossingCase{"VertexOnAnotherEdge", {0, 0, 4, 0, 4, 4, 2, 0, 0, 4}, true},
        CrossingCase{
            "CollinearEdgesOverlap", {1, 0, 3, 0, 3, 1, 5, 1, 5, 0, 2, 0, 2, -2, 1, -2}, true},
        CrossingCase{
            "VerticalEdgeThroughAVertex", {0, 0, 4, 0, 4, 4, 2, 4, 2, -1, 1, -1, 1, 4, 0, 4}, true},
        CrossingCase{"PentagramStar", StarOf(5, 2), true},
        CrossingCase{"VertexExactlyOnALongEdge", {-12, -12, 12, 12, 1, 12, 0.5, 0.5, -12, 0}, true},
        CrossingCase{"VertexOneStepAboveALongEdge",
                     {-12, -12, 12, 12, 1, 12, 0.5, kAboveHalf, -12, 0},
                     false},
        CrossingCase{"VertexOneStepBelowALongEdge",
                     {-12, -12, 12, 12, 1, 12, 0.5, kBelowHalf, -12, 0},
                     true},
        CrossingCase{"FewerThanThreeDistinctVertices", {1, 1, 1, 1, 3, 3}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Crossing, LargeCircleIsSimpleAndATwoLapCircleIsNot) {
  EXPECT_FALSE(CrossesItself(CircleOf(100'000, 400.0)));
  EXPECT_TRUE(CrossesItself(CircleOf(100'001, 400.0, 2)));
}

TEST(Crossing, RefusesCoordinatesOutsideTheExactRange) {
  EXPECT_THROW(CrossesItself({0, 0, 1e200, 0, 0, 1}), std::invalid_argument);
  EXPECT_THROW(CrossesItself({0, 0, 1e-200, 0, 0, 1}), std::invalid_argument);
}

// Whether any two edges that are not neighbours meet, or neighbours fold
// back, by trying every pair in exact integer arithmetic.
bool CrossesByEveryPair(const std::vector<std::int64_t>& xy) {
  struct P {
    std::int64_t x, y;
    bool operator==(const P& o) const { return x == o.x && y == o.y; }
  };
  std::vector<P> points;
  for (std::size_t i = 0; i < xy.size(); i += 2) {
    const P point{xy[i], xy[i + 1]};
    if (points.empty() || !(point == points.back())) points.push_back(point);
  }
  while (points.size() > 1 && points.front() == points.back()) points.pop_back();
  const std::size_t n = points.size();
  if (n < 3) return false;
  const auto orient = [](P a, P b, P c) {
    const std::int64_t d = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    return (d > 0) - (d < 0);
  };
  const auto on = [](P a, P b, P p) {
    return std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
           p.y <= std::max(a.y, b.y);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const P a = points[i], b = points[(i + 1) % n];
    // Neighbours: the next edge meets this one beyond the shared vertex only
    // when it runs back along it.
    const P c = points[(i + 2) % n];
    if (orient(a, b, c) == 0 && (a.x - b.x) * (c.x - b.x) + (a.y - b.y) * (c.y - b.y) > 0) {
      return true;
    }
    for (std::size_t j = i + 2; j < n; ++j) {
      if ((j + 1) % n == i) continue;
      const P p = points[j], q = points[(j + 1) % n];
      const int o1 = orient(a, b, p), o2 = orient(a, b, q), o3 = orient(p, q, a),
                o4 = orient(p, q, b);
      if ((o1 != o2 && o3 != o4) || (o1 == 0 && on(a, b, p)) || (o2 == 0 && on(a, b, q)) ||
          (o3 == 0 && on(p, q, a)) || (o4 == 0 && on(p, q, b))) {
        return true;
      }
    }
  }
  return false;
}

class CrossingOnSmallGrid : public ::testing::TestWithParam<unsigned> {};

// Vertices on a 5 x 5 grid give many collinear edges, shared vertices and
// touching corners.
TEST_P(CrossingOnSmallGrid, AgreesWithTryingEveryPair) {
  std::mt19937 random(GetParam());
  std::uniform_int_distribution<std::int64_t> coordinate(0, 4);
  std::uniform_int_distribution<std::size_t> size(3, 9);
  int crossing = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::int64_t> xy(2 * size(random));
    for (std::int64_t& value : xy) value = coordinate(random);
    const Outline outline(xy.begin(), xy.end());
    const bool expected = CrossesByEveryPair(xy);
    crossing += expected;
    ASSERT_EQ(CrossesItself(outline), expected) << ::testing::PrintToString(xy);
  }
  EXPECT_GT(crossing, 100);
  EXPECT_LT(crossing, 1900);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CrossingOnSmallGrid, ::testing::Values(1u, 2u, 3u, 4u));

// Outlines of the kinds that the pruned check and the sweep may treat
// differently: short steps (most pairs pruned), long edges over many others
// (the pruned check runs out of pairs), and corners on a coarse grid
// (collinear overlaps, vertices on edges, repeated and touching vertices).
class OutlineFamilies {
 public:
  explicit OutlineFamilies(unsigned seed) : random_(seed) {}

  // A closed walk of small steps; `wobble` 0 goes round a circle as drawn,
  // larger values wander and cross.
  Outline Walk(std::size_t count, double wobble) {
    std::normal_distribution<double> noise(0.0, wobble);
    Outline outline;
    for (std::size_t i = 0; i < count; ++i) {
      const double angle = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(count);
      const double radius = 100.0 + 40.0 * std::sin(3.0 * angle) + noise(random_);
      outline.push_back(Grid(500.0 + radius * std::cos(angle)));
      outline.push_back(Grid(500.0 + radius * std::sin(angle)));
    }
    return outline;
  }

  // A random walk of steps of up to `step` pixels, closed by one long edge.
  Outline RandomWalk(std::size_t count, double step) {
    std::uniform_real_distribution<double> move(-step, step);
    Outline outline;
    double x = 500.0;
    double y = 500.0;
    for (std::size_t i = 0; i < count; ++i) {
      x += move(random_);
      y += move(random_);
      outline.push_back(Grid(x));
      outline.push_back(Grid(y));
    }
    return outline;
  }

  // Corners on a `size` x `size` grid, now and then repeated.
  Outline OnGrid(std::size_t count, int size) {
    std::uniform_int_distribution<int> coordinate(0, size - 1);
    Outline outline;
    for (std::size_t i = 0; i < count; ++i) {
      const double x = coordinate(random_);
      const double y = coordinate(random_);
      const int repeats = coordinate(random_) == 0 ? 2 : 1;
      for (int r = 0; r < repeats; ++r) {
        outline.push_back(x);
        outline.push_back(y);
      }
    }
    return outline;
  }

  std::size_t Size(std::size_t from, std::size_t to) {
    return std::uniform_int_distribution<std::size_t>(from, to)(random_);
  }

 private:
  // To a hundredth of a pixel, as annotation files hold them.
  static double Grid(double value) { return std::round(value * 100.0) / 100.0; }

  std::mt19937 random_;
};

class PrunedCrossingCheck : public ::testing::TestWithParam<unsigned> {};

TEST_P(PrunedCrossingCheck, GivesTheSweepsAnswer) {
  OutlineFamilies families(GetParam());
  std::vector<Outline> outlines;
  for (int round = 0; round < 300; ++round) {
    const double wobble = static_cast<double>(round % 6);
    outlines.push_back(families.Walk(families.Size(8, 600), wobble));
    outlines.push_back(families.RandomWalk(families.Size(4, 400), round % 2 == 0 ? 1.0 : 20.0));
    outlines.push_back(families.OnGrid(families.Size(3, 40), 3 + round % 8));
    // At the ends of the range the checks take, and squeezed flat.
    Outline scaled = families.OnGrid(families.Size(4, 40), 5);
    for (std::size_t i = 0; i < scaled.size(); ++i) {
      scaled[i] *= round % 3 == 0 ? 1e-95 : round % 3 == 1 ? 1e95 : (i % 2 == 0 ? 1e-60 : 1e60);
    }
    outlines.push_back(scaled);
  }
  outlines.push_back(StarOf(2001, 1000));
  outlines.push_back(CircleOf(5000, 400.0, 2));
  std::size_t crossing = 0;
  for (const Outline& outline : outlines) {
    const bool expected = CrossesItselfBySweep(outline);
    crossing += expected;
    ASSERT_EQ(CrossesItself(outline), expected) << ::testing::PrintToString(outline);
  }
  EXPECT_GT(crossing, outlines.size() / 5);
  EXPECT_LT(crossing, outlines.size() * 4 / 5);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PrunedCrossingCheck, ::testing::Values(1u, 2u, 3u, 4u, 5u));

class AreaBetweenCrossings : public ::testing::TestWithParam<unsigned> {};

// Measured between the crossings where edges only cross, else by the slab
// sweep: the same answer to the digit that the data set writes, and the
// crossing found as the check finds it. Outlines at the ends of the range
// the checks take agree to the bits that their scale leaves.
TEST_P(AreaBetweenCrossings, GivesTheSlabSweepsArea) {
  OutlineFamilies families(GetParam());
  std::vector<Outline> outlines;
  for (int round = 0; round < 300; ++round) {
    outlines.push_back(families.Walk(families.Size(8, 600), static_cast<double>(round % 6)));
    // Hundredths made 128ths, exact in binary, so that vertices that look
    // collinear are: the slab sweep's interpolation misplaces edges that
    // nearly overlap.
    Outline walk = families.RandomWalk(families.Size(4, 400), round % 2 == 0 ? 1.0 : 20.0);
    for (double& value : walk) value = std::round(value * 100.0) / 128.0;
    outlines.push_back(walk);
    outlines.push_back(families.OnGrid(families.Size(3, 40), 3 + round % 8));
  }
  outlines.push_back(StarOf(201, 100));
  outlines.push_back(CircleOf(5000, 400.0, 2));
  std::size_t crossing = 0;
  for (const Outline& outline : outlines) {
    const std::optional<double> area = MaskAreaIfCrossing(outline);
    ASSERT_EQ(area.has_value(), CrossesItselfBySweep(outline)) << ::testing::PrintToString(outline);
    if (!area) continue;
    ++crossing;
    const double swept = CrossingMaskAreaBySweep(outline);
    ASSERT_EQ(*area, swept) << ::testing::PrintToString(outline);
    ASSERT_EQ(CrossingMaskArea(outline), swept) << ::testing::PrintToString(outline);
    ASSERT_EQ(MaskArea(outline), swept) << ::testing::PrintToString(outline);
  }
  EXPECT_GT(crossing, outlines.size() / 4);
  for (const double scale : {1e-95, 1e95}) {
    for (int round = 0; round < 100; ++round) {
      Outline scaled = families.OnGrid(families.Size(4, 40), 5);
      for (double& value : scaled) value *= scale;
      const std::optional<double> area = MaskAreaIfCrossing(scaled);
      ASSERT_EQ(area.has_value(), CrossesItselfBySweep(scaled));
      if (area) {
        EXPECT_NEAR(*area, CrossingMaskAreaBySweep(scaled), 1e-12 * *area);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, AreaBetweenCrossings, ::testing::Values(1u, 2u, 3u, 4u, 5u));

class AreaInWalkOrder : public ::testing::TestWithParam<unsigned> {};

// The pairs of edges tried every two in a finer grid give the bits that the
// walk in order of the left sides gives, also where vertices are not exact
// in binary (hundredths), where many edges share their left sides (corners
// on a coarse grid), and where cells hold too many pairs for the finer grid
// (stars, long edges over many cells).
TEST_P(AreaInWalkOrder, GivesTheSameBits) {
  OutlineFamilies families(GetParam());
  std::vector<Outline> outlines;
  for (int round = 0; round < 300; ++round) {
    outlines.push_back(families.Walk(families.Size(8, 600), static_cast<double>(round % 6)));
    outlines.push_back(families.RandomWalk(families.Size(4, 400), round % 2 == 0 ? 1.0 : 20.0));
    outlines.push_back(families.OnGrid(families.Size(3, 60), 3 + round % 12));
  }
  outlines.push_back(StarOf(201, 100));
  outlines.push_back(StarOf(2001, 1000));
  outlines.push_back(CircleOf(5000, 400.0, 2));
  std::size_t crossing = 0;
  for (const Outline& outline : outlines) {
    const std::optional<double> area = MaskAreaIfCrossing(outline);
    ASSERT_EQ(area, MaskAreaIfCrossingInWalkOrder(outline)) << ::testing::PrintToString(outline);
    crossing += area.has_value();
  }
  EXPECT_GT(crossing, outlines.size() / 4);
}

INSTANTIATE_TEST_SUITE_P(Seeds, AreaInWalkOrder, ::testing::Values(1u, 2u, 3u, 4u, 5u));

struct OrderCase {
  const char* name;
  Outline outline;
  double area;
};

class AreaWhereOrderCounts : public ::testing::TestWithParam<OrderCase> {};

// Where the walk in order decides which of two crossing edges comes first
// (equal left sides), or the order in which two crossings of one edge were
// found (at the same share of it): the same area as that walk and the sweep.
TEST_P(AreaWhereOrderCounts, IsTheWalkInOrdersArea) {
  const Outline& outline = GetParam().outline;
  EXPECT_EQ(MaskAreaIfCrossing(outline), GetParam().area);
  EXPECT_EQ(MaskAreaIfCrossingInWalkOrder(outline), GetParam().area);
  EXPECT_EQ(CrossingMaskAreaBySweep(outline), GetParam().area);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AreaWhereOrderCounts,
    ::testing::Values(
        // The two crossing edges both start at x = 0.
        OrderCase{"BowtieOfEqualLeftSides", kBowtie, 8.0},
        // Two edges cross the base and each other at (2, 0), halfway along
        // the base: the base is crossed twice at one share. Sampling gives
        // 14 / 3.
        OrderCase{"ThreeEdgesThroughOnePoint", {0, 0, 4, 0, 1, 2, 3, -2, 3, 2, 1, -2}, 4.666667},
        // The same with the two crossing edges' left sides apart (1 and 0.5):
        // only the shares along the base, and along each of them, are equal.
        OrderCase{"ThreeEdgesOfUnequalLeftSidesThroughOnePoint",
                  {0, 0, 4, 0, 1, 2, 3, -2, 3.5, -1, 0.5, 1},
                  4.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The pentagram's mask: the five points, not the pentagon in the middle that
// the outline goes round twice.
double PentagramMaskArea(double radius) {
  const double inner = radius * std::cos(2 * kPi / 5) / std::cos(kPi / 5);
  const double star = 5 * radius * inner * std::sin(kPi / 5);
  const double pentagon = 2.5 * inner * inner * std::sin(2 * kPi / 5);
  return star - pentagon;
}

struct AreaCase {
  const char* name;
  Outline outline;
  double area;
};

class EvenOddArea : public ::testing::TestWithParam<AreaCase> {};

TEST_P(EvenOddArea, IsTheAreaTheMaskCovers) {
  EXPECT_NEAR(MaskArea(GetParam().outline), GetParam().area, 1e-9 * (1 + GetParam().area));
}

INSTANTIATE_TEST_SUITE_P(
    Outlines, EvenOddArea,
    ::testing::Values(
        AreaCase{"Square", kSquare, 16.0},
        AreaCase{"ClockwiseSquare", {0, 0, 0, 4, 4, 4, 4, 0}, 16.0},
        AreaCase{"Bowtie", kBowtie, 8.0},
        AreaCase{"UnevenBowtie", {0, 0, 6, 3, 6, 0, 0, 6}, 12.0 + 3.0},
        AreaCase{"LoopsTouchingAtAVertex", {0, 0, 2, 2, 4, 0, 4, 4, 2, 2, 0, 4}, 8.0},
        AreaCase{
            "SquareDrawnTwiceCoversNothing", {0, 0, 4, 0, 4, 4, 0, 4, 0, 0, 4, 0, 4, 4, 0, 4}, 0.0},
        AreaCase{"SpikeOutAndBackAddsNothing", {0, 0, 4, 0, 4, 4, 2, 4, 2, 8, 2, 4, 0, 4}, 16.0},
        AreaCase{"CollinearPoints", {0, 0, 2, 2, 1, 1, 3, 3}, 0.0},
        AreaCase{"Pentagram", StarOf(5, 2), PentagramMaskArea(100.0)},
        // Two edges from (499.45, 499.93) that all but overlap, as the
        // vertex (500, 500.13) lies within a rounding of the longer one.
        AreaCase{"EdgesFromOneVertexThatNearlyOverlap",
                 {499.64, 499.58, 500, 500.13, 499.45, 499.93, 500.22, 500.21, 501.06, 499.41,
                  501.06, 499.53, 501.86, 498.56, 502.69, 498.42},
                 1.041192},
        AreaCase{"FewerThanThreePoints", {0, 0, 5, 5}, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EvenOddArea, LargeCircleMatchesTheShoelaceArea) {
  const Outline circle = CircleOf(100'000, 400.0);
  EXPECT_NEAR(MaskArea(circle), GeometryOfOutline(circle).area, 1e-6);
}

// Two laps of a circle cover only the slivers between their chords.
TEST(EvenOddArea, TwoLapCircleCoversOnlySlivers) {
  const Outline twice = CircleOf(100'001, 400.0, 2);
  const double area = MaskArea(twice);
  EXPECT_GT(area, 0.0);
  EXPECT_LT(area, 1e-3);
}

// A base of height 1 and width 2 * teeth with teeth of width 1 and heights
// from 1 to 2, each higher than the one to its right: every slab above the
// base holds the sides of all teeth that reach it.
Outline CombOf(int teeth) {
  Outline comb = {0, 0, 2.0 * teeth, 0, 2.0 * teeth, 1};
  for (int k = teeth - 1; k >= 0; --k) {
    const double top = 2.0 + static_cast<double>(k) / teeth;
    comb.insert(comb.end(), {2.0 * k + 1, 1, 2.0 * k + 1, top, 2.0 * k, top, 2.0 * k, 1});
  }
  return comb;
}

// Its slabs would each hold thousands of edges; an outline that does not
// cross itself takes the shoelace area instead.
TEST(EvenOddArea, CombWithThousandsOfTeethNeedsNoSweep) {
  constexpr int kTeeth = 20'000;
  const Outline comb = CombOf(kTeeth);
  double teeth_area = 0.0;
  for (int k = kTeeth - 1; k >= 0; --k) teeth_area += 1.0 + static_cast<double>(k) / kTeeth;
  EXPECT_FALSE(CrossesItself(comb));
  EXPECT_NEAR(MaskArea(comb), 2.0 * kTeeth + teeth_area, 1e-6);
}

// One crossing below the base: the triangle that the last edges cut off the
// comb is as large as the one they add below it. It is measured between its
// crossings; the slab sweep's work on all those slabs full of teeth passes
// its bound.
TEST(EvenOddArea, CrossingCombWithThousandsOfTeethIsMeasuredAtItsCrossing) {
  constexpr int kTeeth = 20'000;
  Outline comb = CombOf(kTeeth);
  comb.insert(comb.end(), {1.5, -1});
  double teeth_area = 0.0;
  for (int k = kTeeth - 1; k >= 0; --k) teeth_area += 1.0 + static_cast<double>(k) / kTeeth;
  ASSERT_TRUE(CrossesItself(comb));
  EXPECT_NEAR(MaskArea(comb), 2.0 * kTeeth + teeth_area, 1e-6);
  EXPECT_THROW(CrossingMaskAreaBySweep(comb), PolygonTooComplex);
}

// A last vertex on the base makes edges meet other than by crossing: the
// slab sweep measures that comb, and passes its bound.
TEST(EvenOddArea, CombTouchingItsBaseWithThousandsOfTeethIsTooComplex) {
  Outline comb = CombOf(20'000);
  comb.insert(comb.end(), {1, 0});
  ASSERT_TRUE(CrossesItself(comb));
  EXPECT_THROW(MaskArea(comb), PolygonTooComplex);
  EXPECT_THROW(CrossingMaskArea(comb), PolygonTooComplex);
  EXPECT_THROW(MaskAreaIfCrossing(comb), PolygonTooComplex);
}

TEST(EvenOddArea, StarWithThousandsOfSpikesIsTooComplex) {
  EXPECT_THROW(MaskArea(StarOf(4001, 2000)), PolygonTooComplex);
}

// The fraction of sample points that the even-odd rule puts inside.
double SampledArea(const Outline& outline, int samples_per_unit, int extent) {
  const std::size_t count = outline.size() / 2;
  long inside = 0;
  for (int row = 0; row < extent * samples_per_unit; ++row) {
    for (int column = 0; column < extent * samples_per_unit; ++column) {
      // Off the grid lines that integer vertices and their edges favour.
      const double x = (column + 0.5) / samples_per_unit + 1e-7;
      const double y = (row + 0.5) / samples_per_unit + 2e-7;
      bool odd = false;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t j = (i + 1) % count;
        const double xi = outline[2 * i], yi = outline[2 * i + 1];
        const double xj = outline[2 * j], yj = outline[2 * j + 1];
        if ((yi > y) != (yj > y) && x < xi + (y - yi) * (xj - xi) / (yj - yi)) odd = !odd;
      }
      inside += odd;
    }
  }
  return static_cast<double>(inside) / (samples_per_unit * samples_per_unit);
}

class EvenOddAreaOfRandomOutlines : public ::testing::TestWithParam<unsigned> {};

TEST_P(EvenOddAreaOfRandomOutlines, MatchesSampling) {
  std::mt19937 random(GetParam());
  std::uniform_int_distribution<int> coordinate(0, 8);
  for (int round = 0; round < 10; ++round) {
    Outline outline(2 * 9);
    for (double& value : outline) value = coordinate(random);
    double perimeter = 0.0;
    for (std::size_t i = 0; i < 9; ++i) {
      const std::size_t j = (i + 1) % 9;
      perimeter +=
          std::hypot(outline[2 * j] - outline[2 * i], outline[2 * j + 1] - outline[2 * i + 1]);
    }
    // Sampling misses at most the cells along the edges.
    EXPECT_NEAR(MaskArea(outline), SampledArea(outline, 64, 8), perimeter / 64.0)
        << ::testing::PrintToString(outline);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, EvenOddAreaOfRandomOutlines, ::testing::Values(1u, 2u, 3u));

// The even-odd width along the line at y, which passes through no vertex.
double WidthAlong(const Outline& outline, double y) {
  const std::size_t count = outline.size() / 2;
  std::vector<double> xs;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t j = (i + 1) % count;
    const double xi = outline[2 * i], yi = outline[2 * i + 1];
    const double xj = outline[2 * j], yj = outline[2 * j + 1];
    if ((yi < y) != (yj < y)) xs.push_back(xi + (y - yi) * (xj - xi) / (yj - yi));
  }
  std::sort(xs.begin(), xs.end());
  double width = 0.0;
  for (std::size_t i = 0; i + 1 < xs.size(); i += 2) width += xs[i + 1] - xs[i];
  return width;
}

// The even-odd area from every vertex height and the height at which each
// pair of edges would meet: between two of those the width is linear in y,
// so its value half-way is the mean width.
double AreaBetweenAllMeetings(const Outline& outline) {
  const std::size_t count = outline.size() / 2;
  std::vector<double> ys;
  for (std::size_t i = 0; i < count; ++i) {
    ys.push_back(outline[2 * i + 1]);
    const std::size_t i_next = (i + 1) % count;
    for (std::size_t j = 0; j < i; ++j) {
      const std::size_t j_next = (j + 1) % count;
      // p + t (q - p) = r + u (s - r), solved for t by Cramer's rule.
      const double px = outline[2 * i], py = outline[2 * i + 1];
      const double dx = outline[2 * i_next] - px, dy = outline[2 * i_next + 1] - py;
      const double rx = outline[2 * j], ry = outline[2 * j + 1];
      const double ex = outline[2 * j_next] - rx, ey = outline[2 * j_next + 1] - ry;
      const double determinant = ex * dy - dx * ey;
      if (determinant == 0.0) continue;
      const double t = (ex * (ry - py) - ey * (rx - px)) / determinant;
      if (t > 0.0 && t < 1.0) ys.push_back(py + t * dy);
    }
  }
  std::sort(ys.begin(), ys.end());
  double area = 0.0;
  for (std::size_t k = 0; k + 1 < ys.size(); ++k) {
    if (ys[k + 1] > ys[k])
      area += (ys[k + 1] - ys[k]) * WidthAlong(outline, (ys[k] + ys[k + 1]) / 2);
  }
  return area;
}

struct GridOutlines {
  unsigned seed;
  int extent;  // vertices on the integer grid [0, extent] squared
  std::size_t most_vertices;
};

class EvenOddAreaOnAGrid : public ::testing::TestWithParam<GridOutlines> {};

// Small grids give shared vertices, overlapping edges and crossings on the
// lines through vertices; larger outlines give slabs with many crossings.
TEST_P(EvenOddAreaOnAGrid, MatchesTheAreaBetweenAllMeetings) {
  std::mt19937 random(GetParam().seed);
  std::uniform_int_distribution<int> coordinate(0, GetParam().extent);
  std::uniform_int_distribution<std::size_t> size(3, GetParam().most_vertices);
  int crossing = 0;
  for (int round = 0; round < 300; ++round) {
    Outline outline(2 * size(random));
    for (double& value : outline) value = coordinate(random);
    crossing += CrossesItself(outline);
    ASSERT_NEAR(MaskArea(outline), AreaBetweenAllMeetings(outline), 1e-6)
        << ::testing::PrintToString(outline);
  }
  EXPECT_GT(crossing, 100);
}

INSTANTIATE_TEST_SUITE_P(Seeds, EvenOddAreaOnAGrid,
                         ::testing::Values(GridOutlines{1, 4, 9}, GridOutlines{2, 4, 9},
                                           GridOutlines{3, 12, 24}, GridOutlines{4, 1000, 60}));

struct NoAreaCase {
  const char* name;
  Outline outline;
  bool no_area;
};

class NoArea : public ::testing::TestWithParam<NoAreaCase> {};

TEST_P(NoArea, MeansCollinearOrRepeated) {
  EXPECT_EQ(HasNoArea(GetParam().outline), GetParam().no_area);
}

INSTANTIATE_TEST_SUITE_P(
    Outlines, NoArea,
    ::testing::Values(NoAreaCase{"ThreeCollinearPoints", {0, 0, 1, 1, 2, 2}, true},
                      NoAreaCase{"CollinearBackAndForth", {0, 0, 3, 1.5, 1, 0.5, 4, 2}, true},
                      NoAreaCase{"DecimalCollinearPoints", {0.1, 0.3, 0.2, 0.6, 0.3, 0.9}, true},
                      NoAreaCase{"OnePointRepeated", {5, 5, 5, 5, 5, 5}, true},
                      NoAreaCase{"HorizontalLine", {0, 3, 9, 3, 4, 3}, true},
                      NoAreaCase{"TwoPoints", {0, 0, 4, 4}, true},
                      NoAreaCase{"Square", kSquare, false}, NoAreaCase{"Bowtie", kBowtie, false},
                      NoAreaCase{"ThinTriangle", {0, 0, 1000, 0, 1000, 0.01}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct OutsideCase {
  const char* name;
  std::array<double, 4> bbox;
  bool outside;
};

class OutsideImage : public ::testing::TestWithParam<OutsideCase> {};

TEST_P(OutsideImage, AllowsOnePixel) {
  EXPECT_EQ(ReachesOutsideImage(GetParam().bbox, 100, 50), GetParam().outside);
}

INSTANTIATE_TEST_SUITE_P(Boxes, OutsideImage,
                         ::testing::Values(OutsideCase{"Inside", {10, 10, 20, 20}, false},
                                           OutsideCase{"TheWholeImage", {0, 0, 100, 50}, false},
                                           OutsideCase{
                                               "OnePixelBeyondEverySide", {-1, -1, 102, 52}, false},
                                           OutsideCase{"BeyondTheLeft", {-1.5, 0, 10, 10}, true},
                                           OutsideCase{"BeyondTheTop", {0, -1.5, 10, 10}, true},
                                           OutsideCase{"BeyondTheRight", {95, 0, 6.5, 10}, true},
                                           OutsideCase{"BeyondTheBottom", {0, 45, 10, 6.5}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ClipCase {
  const char* name;
  Outline outline;
  Outline clipped;
  std::array<double, 4> bbox;
  double area;
};

class Clipping : public ::testing::TestWithParam<ClipCase> {};

TEST_P(Clipping, CutsToTheImageAndMeasuresAgain) {
  const ClippedPolygon clipped = ClipToImage(GetParam().outline, 10, 10);
  EXPECT_EQ(clipped.polygon, GetParam().clipped);
  EXPECT_EQ(clipped.geometry.bbox, GetParam().bbox);
  EXPECT_DOUBLE_EQ(clipped.geometry.area, GetParam().area);
}

INSTANTIATE_TEST_SUITE_P(
    Outlines, Clipping,
    ::testing::Values(
        ClipCase{"Inside", {1, 1, 5, 1, 5, 5}, {1, 1, 5, 1, 5, 5}, {1, 1, 4, 4}, 8.0},
        ClipCase{"OverTheTopLeftCorner",
                 {-2, -2, 4, -2, 4, 4, -2, 4},
                 {0, 0, 4, 0, 4, 4, 0, 4},
                 {0, 0, 4, 4},
                 16.0},
        ClipCase{"CoveringTheImage",
                 {-5, -5, 15, -5, 15, 15, -5, 15},
                 {0, 10, 0, 0, 10, 0, 10, 10},
                 {0, 0, 10, 10},
                 100.0},
        ClipCase{"TriangleOverTheRightSide",
                 {6, 2, 14, 6, 6, 6},
                 {6, 2, 10, 4, 10, 6, 6, 6},
                 {6, 2, 4, 4},
                 12.0},
        ClipCase{"VertexOnTheBorder", {0, 0, 5, -5, 5, 5}, {0, 0, 5, 0, 5, 5}, {0, 0, 5, 5}, 12.5},
        ClipCase{"Outside", {11, 11, 15, 11, 15, 15}, {}, {0, 0, 0, 0}, 0.0},
        ClipCase{"TouchingTheImageAtACorner", {-4, -4, 0, -4, 0, 0}, {}, {0, 0, 0, 0}, 0.0},
        // Two legs joined above the image: the cut outline runs along the
        // top border between them, over itself, and covers just the legs.
        ClipCase{"TwoLegsJoinedOutside",
                 {1, 1, 3, 1, 3, 12, 7, 12, 7, 1, 9, 1, 9, 14, 1, 14},
                 {1, 10, 1, 1, 3, 1, 3, 10, 7, 10, 7, 1, 9, 1, 9, 10},
                 {1, 1, 8, 9},
                 36.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
