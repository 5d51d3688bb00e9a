// The circle and ellipse outlines of the data set: the curve's own area,
// every vertex and edge within half a pixel of the curve, bounded whatever
// the radius.

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "dataset/polygon_geometry.h"

namespace {

using quorin::dataset::CircleOutline;
using quorin::dataset::CircleVertexCount;
using quorin::dataset::EllipseBox;
using quorin::dataset::EllipseOutline;
using quorin::dataset::GeometryOfOutline;
using quorin::dataset::Outline;

constexpr double kPi = 3.14159265358979323846;

struct Curve {
  double a;
  double b;
  double rotation;
};

// The distance of (x, y), relative to the centre, from the ellipse of half
// axes a, b turned by `rotation`: the nearest point is found on a fine grid of
// the parameter, then refined by halving the step around the best.
double DistanceFromEllipse(double x, double y, const Curve& curve) {
  const double along = x * std::cos(curve.rotation) + y * std::sin(curve.rotation);
  const double across = -x * std::sin(curve.rotation) + y * std::cos(curve.rotation);
  auto distance = [&](double t) {
    return std::hypot(along - curve.a * std::cos(t), across - curve.b * std::sin(t));
  };
  const int steps = 4096;
  double best = 0.0;
  for (int k = 1; k < steps; ++k) {
    const double t = 2.0 * kPi * k / steps;
    if (distance(t) < distance(best)) best = t;
  }
  for (double step = 2.0 * kPi / steps; step > 1e-12; step /= 2.0) {
    if (distance(best - step) < distance(best)) best -= step;
    if (distance(best + step) < distance(best)) best += step;
  }
  return distance(best);
}

// The largest distance from the curve of any vertex, and of the middle and
// quarter points of any edge (where an edge strays furthest inside).
double LargestDeviation(const Outline& polygon, double cx, double cy, const Curve& curve) {
  const std::size_t count = polygon.size() / 2;
  double largest = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t j = (i + 1) % count;
    for (const double share : {0.0, 0.25, 0.5, 0.75}) {
      const double x = polygon[2 * i] + share * (polygon[2 * j] - polygon[2 * i]) - cx;
      const double y = polygon[2 * i + 1] + share * (polygon[2 * j + 1] - polygon[2 * i + 1]) - cy;
      largest = std::max(largest, DistanceFromEllipse(x, y, curve));
    }
  }
  return largest;
}

class CurveOutline : public testing::TestWithParam<Curve> {};

TEST_P(CurveOutline, HasTheCurvesAreaAndKeepsWithinHalfAPixel) {
  const Curve curve = GetParam();
  const double cx = 7000.25, cy = 6000.5;
  const Outline polygon = EllipseOutline(cx, cy, curve.a, curve.b, curve.rotation);
  const double area = kPi * curve.a * curve.b;
  EXPECT_LE(polygon.size() / 2, 1024u);
  EXPECT_GE(polygon.size() / 2, 12u);
  EXPECT_NEAR(GeometryOfOutline(polygon).area, area, 0.005 * area);
  EXPECT_LE(LargestDeviation(polygon, cx, cy, curve), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Circles, CurveOutline,
                         testing::Values(Curve{1, 1, 0}, Curve{1.5, 1.5, 0.3}, Curve{3, 3, 0},
                                         Curve{13, 13, 1.0}, Curve{50, 50, 0}, Curve{500, 500, 2.0},
                                         Curve{5000, 5000, 0.1}));
INSTANTIATE_TEST_SUITE_P(Ellipses, CurveOutline,
                         testing::Values(Curve{1, 2, 0}, Curve{3, 1.5, 0.5}, Curve{13, 4, 1.2},
                                         Curve{50, 20, -0.7}, Curve{500, 30, 0.25},
                                         Curve{5000, 1200, 2.5}, Curve{1, 5000, 0}));

// The circle through its first point: the first vertex lies on that ray, a
// little outside the circle, so the polygon's area is the circle's.
TEST(CircleOutline, StartsOnTheRayOfItsFirstPoint) {
  const Outline polygon = CircleOutline(10, 20, 13, kPi / 2);
  EXPECT_NEAR(polygon[0], 10, 0.001);
  EXPECT_GT(polygon[1], 33);
  EXPECT_LT(polygon[1], 33.5);
}

TEST(EllipseBox, IsTheBoxOfTheCurveItself) {
  const auto circle = EllipseBox(10, 20, 13, 13, 0.0);
  EXPECT_EQ(circle, (quorin::dataset::Box{-3, 7, 26, 26}));
  const auto upright = EllipseBox(0, 0, 5, 2, kPi / 2);
  EXPECT_NEAR(upright[0], -2, 1e-12);
  EXPECT_NEAR(upright[1], -5, 1e-12);
  EXPECT_NEAR(upright[2], 4, 1e-6);
  EXPECT_NEAR(upright[3], 10, 1e-6);
  // Turned by 45 degrees, each half side is sqrt((a^2 + b^2) / 2).
  const auto turned = EllipseBox(0, 0, 5, 2, kPi / 4);
  EXPECT_NEAR(turned[2], 2 * std::sqrt(14.5), 1e-6);
  EXPECT_NEAR(turned[3], 2 * std::sqrt(14.5), 1e-6);
}

TEST(CircleVertexCount, IsTheFewestThatKeepToHalfAPixel) {
  EXPECT_EQ(CircleVertexCount(0.0), 12);
  EXPECT_EQ(CircleVertexCount(13.0), 12);
  for (const double radius : {50.0, 500.0, 5000.0, 65536.0}) {
    const int count = CircleVertexCount(radius);
    const Curve circle{radius, radius, 0.0};
    EXPECT_LE(LargestDeviation(CircleOutline(0, 0, radius, 0), 0, 0, circle), 0.5) << radius;
    EXPECT_GT(LargestDeviation(EllipseOutline(0, 0, radius, radius, 0), 0, 0, circle) *
                  std::pow(static_cast<double>(count) / (count - 1), 2),
              0.49)
        << radius;
  }
}

// No radius, however large or not a number at all, turns into an unbounded
// count, and no count is made by converting infinity to an integer.
TEST(CircleVertexCount, IsAtMost1024ForAnyRadius) {
  const double infinity = std::numeric_limits<double>::infinity();
  for (const double radius : {1e6, 1e12, 1e16, 1e300, infinity}) {
    EXPECT_EQ(CircleVertexCount(radius), 1024) << radius;
  }
  EXPECT_EQ(CircleVertexCount(std::numeric_limits<double>::quiet_NaN()), 1024);
  EXPECT_EQ(CircleVertexCount(-1.0), 12);
}

TEST(CircleOutline, OfAnInfiniteRadiusIsBoundedAndNotFinite) {
  const Outline outline = CircleOutline(0, 0, std::numeric_limits<double>::infinity(), 0);
  EXPECT_EQ(outline.size(), 2u * 1024);
  EXPECT_FALSE(std::isfinite(outline[0]));
}

// Vertices far beyond a thousandth's digits keep their value.
TEST(CircleOutline, HugeFiniteCoordinatesStayFinite) {
  const Outline outline = CircleOutline(1e306, 0, 1e305, 0);
  for (const double value : outline) EXPECT_TRUE(std::isfinite(value));
  EXPECT_NEAR(outline[0], 1.1e306, 1e300);
}

}  // namespace
