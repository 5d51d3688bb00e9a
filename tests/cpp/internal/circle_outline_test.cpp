// The circle outline of the data set: bounded whatever the radius.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "dataset/polygon_geometry.h"

namespace {

using quorin::dataset::CircleOutline;
using quorin::dataset::CircleVertexCount;

TEST(CircleVertexCount, FollowsTheHalfPixelRuleBetweenItsBounds) {
  EXPECT_EQ(CircleVertexCount(0.0), 12);
  EXPECT_EQ(CircleVertexCount(0.5), 12);
  EXPECT_EQ(CircleVertexCount(100.0), 32);
  EXPECT_EQ(CircleVertexCount(65536.0), 805);
}

// No radius, however large or not a number at all, turns into an unbounded
// count, and no count is made by converting infinity to an integer.
TEST(CircleVertexCount, IsAtMost1024ForAnyRadius) {
  const double infinity = std::numeric_limits<double>::infinity();
  for (const double radius : {1e6, 1e12, 1e16, 1e300, infinity}) {
    EXPECT_EQ(CircleVertexCount(radius), 1024) << radius;
  }
  EXPECT_EQ(CircleVertexCount(std::numeric_limits<double>::quiet_NaN()), 12);
  EXPECT_EQ(CircleVertexCount(-1.0), 12);
}

TEST(CircleOutline, OfAnInfiniteRadiusIsBoundedAndNotFinite) {
  const quorin::dataset::Outline outline =
      CircleOutline(0, 0, std::numeric_limits<double>::infinity(), 0);
  EXPECT_EQ(outline.size(), 2u * 1024);
  EXPECT_FALSE(std::isfinite(outline[0]));
}

// Vertices far beyond a thousandth's digits keep their value.
TEST(CircleOutline, HugeFiniteCoordinatesStayFinite) {
  const quorin::dataset::Outline outline = CircleOutline(1e306, 0, 1e305, 0);
  for (const double value : outline) EXPECT_TRUE(std::isfinite(value));
  EXPECT_DOUBLE_EQ(outline[0], 1.1e306);
}

}  // namespace
