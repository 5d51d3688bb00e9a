/*
 * Pins down how CalculateBoundingBox reduces a flat list of alternating x and y values to min x,
 * min y, max x, max y. A table of cases runs through one parameterized test that compares the
 * doubles exactly, without a tolerance. NaN inputs have tests of their own, since NaN is unequal
 * even to itself, and lists too short to hold one point must raise std::invalid_argument.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coco/coco_export.h"

namespace {

// The x values 3, -1, 5 give -1 and 5; the y values 7, 2, 4 give 2 and 7.
TEST(CalculateBoundingBox, GivesMinimaThenMaxima) {
  EXPECT_EQ(CalculateBoundingBox({3, 7, -1, 2, 5, 4}), (std::vector<double>{-1, 2, 5, 7}));
}

struct BoxCase {
  const char* name;
  std::vector<double> points;
  std::vector<double> box;
};

class BoundingBoxTable : public ::testing::TestWithParam<BoxCase> {};

TEST_P(BoundingBoxTable, GivesCornersOfTheExtent) {
  EXPECT_EQ(CalculateBoundingBox(GetParam().points), GetParam().box);
}

// The lambda makes each name the suffix of its test, so names must be unique and consist of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundingBoxTable,
    ::testing::Values(BoxCase{"SinglePoint", {2.5, -4}, {2.5, -4, 2.5, -4}},
                      BoxCase{"ExtremesFromDifferentPoints", {3, 7, -1, 2, 5, 4}, {-1, 2, 5, 7}},
                      BoxCase{"NegativeAndFractionalUnrounded",
                              {-0.125, -10.75, -3.5, 0.0625, 1e-9, -1e9},
                              {-3.5, -1e9, 1e-9, 0.0625}},
                      // A lone trailing value has no partner and takes no part.
                      BoxCase{"OddTrailingValueIgnored", {1, 2, 3, 4, -100}, {1, 2, 3, 4}},
                      BoxCase{"OddTrailingValueOfSinglePoint", {1, 2, 50}, {1, 2, 1, 2}},
                      BoxCase{"InfinitiesAreOrdinaryExtremes",
                              {0, 0, -std::numeric_limits<double>::infinity(), 1, 2,
                               std::numeric_limits<double>::infinity()},
                              {-std::numeric_limits<double>::infinity(), 0, 2,
                               std::numeric_limits<double>::infinity()}}),
    [](const ::testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

// Comparisons with NaN are false, so a NaN seed is never replaced, while a
// later NaN never replaces a number.
TEST(CalculateBoundingBox, NanFirstPairStaysOnItsAxes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // x runs through NaN, 1, 3 and keeps its NaN seed; y runs through 5, 2, NaN and still gives 2
  // and 5, as the axes do not affect each other.
  const std::vector<double> box = CalculateBoundingBox({nan, 5, 1, 2, 3, nan});
  ASSERT_EQ(box.size(), 4u);
  EXPECT_TRUE(std::isnan(box[0]));
  EXPECT_EQ(box[1], 2);
  EXPECT_TRUE(std::isnan(box[2]));
  EXPECT_EQ(box[3], 5);
}

TEST(CalculateBoundingBox, LaterNanLeavesExtremesAlone) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(CalculateBoundingBox({1, 2, nan, nan, 3, 4}), (std::vector<double>{1, 2, 3, 4}));
}

TEST(CalculateBoundingBox, FewerThanTwoValuesAreRejected) {
  for (const std::vector<double>& points : {std::vector<double>{}, std::vector<double>{7}}) {
    try {
      CalculateBoundingBox(points);
      // Records the failure without leaving the loop, so the single value is still tried when the
      // empty list fails.
      ADD_FAILURE() << "no exception for " << points.size() << " values";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()),
                "A bounding box needs at least 2 coordinates (one point), got " +
                    std::to_string(points.size()));
    }
  }
}

}  // namespace
