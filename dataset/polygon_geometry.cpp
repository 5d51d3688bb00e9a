#include "dataset/polygon_geometry.h"

#include <algorithm>
#include <cmath>

namespace quorin::dataset {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Half a pixel, less what rounding a vertex to a thousandth may add.
constexpr double kMaxDeviation = 0.499;
constexpr int kMinCircleVertices = 12;
constexpr int kMaxCircleVertices = 1024;

// `value` to a multiple of 1 / `scale`; a value so large that it has no
// digits at that scale stays as it is.
double Rounded(double value, double scale) {
  const double scaled = value * scale;
  return std::isfinite(scaled) ? std::round(scaled) / scale : value;
}

// Vertices are kept to a thousandth of a pixel: far below what an annotation
// means, and it keeps the data set small.
double RoundToThousandth(double value) { return Rounded(value, 1000.0); }

double ShoelaceArea(const Outline& polygon) {
  const std::size_t count = polygon.size() / 2;
  double twice_area = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t j = (i + 1) % count;
    twice_area += polygon[2 * i] * polygon[2 * j + 1] - polygon[2 * j] * polygon[2 * i + 1];
  }
  return std::fabs(twice_area) / 2.0;
}

// How much farther from the centre than the curve the vertices of an n-gon
// of the curve's own area lie, as a share of the radius.
double AreaKeepingScale(int count) {
  const double n = count;
  return std::sqrt(2.0 * kPi / (n * std::sin(2.0 * kPi / n)));
}

// The farthest that the vertices (outside) or the middle of an edge (inside)
// of such an n-gon stray from a circle of this radius.
double LargestDeviation(int count, double radius) {
  const double scale = AreaKeepingScale(count);
  const double outside = (scale - 1.0) * radius;
  const double inside = (1.0 - scale * std::cos(kPi / count)) * radius;
  return std::max(outside, inside);
}

}  // namespace

double RoundToMillionth(double value) { return Rounded(value, 1e6); }

PolygonGeometry GeometryOfOutline(const Outline& polygon) {
  PolygonGeometry geometry;
  double min_x = polygon[0], max_x = polygon[0];
  double min_y = polygon[1], max_y = polygon[1];
  for (std::size_t i = 2; i + 1 < polygon.size(); i += 2) {
    min_x = std::min(min_x, polygon[i]);
    max_x = std::max(max_x, polygon[i]);
    min_y = std::min(min_y, polygon[i + 1]);
    max_y = std::max(max_y, polygon[i + 1]);
  }
  geometry.bbox = {min_x, min_y, RoundToMillionth(max_x - min_x), RoundToMillionth(max_y - min_y)};
  geometry.area = RoundToMillionth(ShoelaceArea(polygon));
  return geometry;
}

Outline RectangleOutline(double x0, double y0, double x2, double y2) {
  const double left = std::min(x0, x2), right = std::max(x0, x2);
  const double top = std::min(y0, y2), bottom = std::max(y0, y2);
  return {left, top, right, top, right, bottom, left, bottom};
}

int CircleVertexCount(double radius) {
  // The deviation falls as the count grows: the fewest that keep to it are
  // found by halving the range, bounded whatever the radius (infinity and
  // not-a-number give the largest count).
  if (!(radius >= 0.0)) return std::isnan(radius) ? kMaxCircleVertices : kMinCircleVertices;
  if (LargestDeviation(kMinCircleVertices, radius) <= kMaxDeviation) return kMinCircleVertices;
  int fails = kMinCircleVertices;
  int keeps = kMaxCircleVertices;
  if (!(LargestDeviation(keeps, radius) <= kMaxDeviation)) return kMaxCircleVertices;
  while (keeps - fails > 1) {
    const int middle = fails + (keeps - fails) / 2;
    (LargestDeviation(middle, radius) <= kMaxDeviation ? keeps : fails) = middle;
  }
  return keeps;
}

Outline EllipseOutline(double centre_x, double centre_y, double a, double b, double rotation) {
  const int count = CircleVertexCount(std::max(std::fabs(a), std::fabs(b)));
  const double scale = AreaKeepingScale(count);
  const double cos_turn = std::cos(rotation), sin_turn = std::sin(rotation);
  Outline polygon;
  polygon.reserve(2 * static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    const double angle = 2.0 * kPi * k / count;
    const double along = scale * a * std::cos(angle);
    const double across = scale * b * std::sin(angle);
    polygon.push_back(RoundToThousandth(centre_x + along * cos_turn - across * sin_turn));
    polygon.push_back(RoundToThousandth(centre_y + along * sin_turn + across * cos_turn));
  }
  return polygon;
}

Outline CircleOutline(double centre_x, double centre_y, double radius, double start_angle) {
  return EllipseOutline(centre_x, centre_y, radius, radius, start_angle);
}

Box EllipseBox(double centre_x, double centre_y, double a, double b, double rotation) {
  const double cos_turn = std::cos(rotation), sin_turn = std::sin(rotation);
  const double half_width = std::hypot(a * cos_turn, b * sin_turn);
  const double half_height = std::hypot(a * sin_turn, b * cos_turn);
  return {centre_x - half_width, centre_y - half_height, RoundToMillionth(2.0 * half_width),
          RoundToMillionth(2.0 * half_height)};
}

}  // namespace quorin::dataset
