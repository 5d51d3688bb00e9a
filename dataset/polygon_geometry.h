#pragma once

// Internal: the polygon, box and area of each area shape as the data set
// gives them.

#include <array>
#include <vector>

namespace quorin::dataset {

// A flat x, y, x, y, ... outline.
using Outline = std::vector<double>;

struct PolygonGeometry {
  std::array<double, 4> bbox{};  // x, y, width, height
  double area = 0.0;
};

// Widths and areas are differences and sums of the vertices; a millionth
// drops the binary noise ("31.535000000000025") that they would print with.
double RoundToMillionth(double value);

// The outline's box and its own (shoelace) area.
PolygonGeometry GeometryOfOutline(const Outline& polygon);

// The rectangle that the first and the third corner span, its corners in
// clockwise order from the smallest x and y.
Outline RectangleOutline(double x0, double y0, double x2, double y2);

// A circle through the point at `radius` from the centre, starting at
// `start_angle`, with enough vertices that no chord strays more than half a
// pixel from the circle (and never fewer than 12). The count is capped at
// 1,024, which still keeps to half a pixel for any circle that fits a
// 65,536-pixel image, so no radius makes the outline large.
Outline CircleOutline(double centre_x, double centre_y, double radius, double start_angle);
int CircleVertexCount(double radius);

}  // namespace quorin::dataset
