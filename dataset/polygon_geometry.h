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

// A box as the data set writes it: x, y, width, height.
using Box = std::array<double, 4>;

// The vertices of a circle or ellipse whose largest radius is `radius`: the
// fewest, from 12 to 1,024, that keep every vertex and every edge within half
// a pixel of the curve once the vertices sit on the slightly larger radius
// that gives the polygon the curve's own area. 1,024 keep to that up to a
// radius of about 159,000 pixels, well beyond any circle that fits a
// 65,536-pixel image; no radius makes the outline larger.
int CircleVertexCount(double radius);

// A circle around the centre, its first vertex in the direction
// `start_angle`, of CircleVertexCount(radius) vertices on the radius that
// gives it the area of the circle, pi r^2.
Outline CircleOutline(double centre_x, double centre_y, double radius, double start_angle);

// An ellipse of half axes `a` (along `rotation`, in radians from the x axis)
// and `b`: the circle's outline stretched, so its area is pi a b and its
// vertices keep to half a pixel as a circle of radius max(a, b) does.
Outline EllipseOutline(double centre_x, double centre_y, double a, double b, double rotation);

// The box of the curve itself (not of its vertices).
Box EllipseBox(double centre_x, double centre_y, double a, double b, double rotation);

}  // namespace quorin::dataset
