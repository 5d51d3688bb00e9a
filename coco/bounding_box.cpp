/*
 * Finds the corners of the axis-aligned box around a flat x, y list in one pass over its pairs.
 */
#include <stdexcept>
#include <string>

#include "coco/coco_export.h"

std::vector<double> CalculateBoundingBox(const std::vector<double>& points) {
  if (points.size() < 2) {
    throw std::invalid_argument("A bounding box needs at least 2 coordinates (one point), got " +
                                std::to_string(points.size()));
  }
  // Seeding from the first point, not zero, keeps the extremes true on either side of zero: 5, 7,
  // 3, 9 gives 3, 7, 5, 9.
  double min_x = points[0];
  double max_x = points[0];
  double min_y = points[1];
  double max_y = points[1];
  // Strict comparisons: a NaN never replaces an extreme.
  for (std::size_t i = 0; i + 1 < points.size(); i += 2) {
    const double x = points[i];
    const double y = points[i + 1];
    if (x < min_x) min_x = x;
    if (x > max_x) max_x = x;
    if (y < min_y) min_y = y;
    if (y > max_y) max_y = y;
  }
  return {min_x, min_y, max_x, max_y};
}
