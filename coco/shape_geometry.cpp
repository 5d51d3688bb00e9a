/*
 * Derives outline, box and area from flat lists of x, y numbers, checking the length before any
 * element is read.
 */
#include "coco/shape_geometry.h"

#include <stdexcept>

#include "coco/coco_export.h"

namespace quorin::coco {

// The text in `what` goes right before the count, as in "Circle with Index 7 has a center of 1
// coordinates; at least 2 are needed".
void RequireCoordinates(const char* kind, const std::string& index, const char* what,
                        std::size_t count, std::size_t needed) {
  if (count < needed) {
    throw std::invalid_argument(std::string(kind) + " with Index " + index + " has " + what +
                                std::to_string(count) + " coordinates; at least " +
                                std::to_string(needed) + " are needed");
  }
}

ShapeGeometry RectangleGeometry(const std::string& index, const std::vector<double>& p) {
  RequireCoordinates("Rectangle", index, "", p.size(), 6);
  // Points 1, 2, 5, 2, 5, 4 give the box 1, 2, 4, 2 and the area 8.
  const double x0 = p[0], y0 = p[1], x2 = p[4], y2 = p[5];
  const double width = x2 - x0;
  const double height = y2 - y0;
  return {{x0, y0, x2, y0, x2, y2, x0, y2, x0, y0}, {x0, y0, width, height}, width * height};
}

ShapeGeometry PolygonGeometry(const std::string& index, const std::vector<double>& p) {
  RequireCoordinates("Polygon", index, "", p.size(), 2);
  const std::vector<double> extent = CalculateBoundingBox(p);
  const double width = extent[2] - extent[0];
  const double height = extent[3] - extent[1];
  // Points 0, 0, 4, 0, 4, 3 become eight numbers ending in 0, 0.
  std::vector<double> ring = p;
  ring.push_back(p[0]);
  ring.push_back(p[1]);
  return {std::move(ring), {extent[0], extent[1], width, height}, width * height};
}

}  // namespace quorin::coco
