#include <gtest/gtest.h>

#include "coco/coco_export.h"

namespace {

TEST(CalculateBoundingBox, GivesMinimaThenMaxima) {
  EXPECT_EQ(CalculateBoundingBox({3, 7, -1, 2, 5, 4}), (std::vector<double>{-1, 2, 5, 7}));
}

}  // namespace
