#include "dataset/polygon_geometry.h"

#include <algorithm>
#include <cmath>

namespace quorin::dataset {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMaxChordError = 0.5;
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
  // A chord of a circle with n vertices strays r(1 - cos(pi/n)) from it. The
  // count is bounded while still a double: an infinite radius needs no
  // conversion of infinity to an integer.
  if (!(radius > kMaxChordError)) return kMinCircleVertices;
  const double needed = std::ceil(kPi / std::acos(1.0 - kMaxChordError / radius));
  const double bounded = std::clamp(needed, static_cast<double>(kMinCircleVertices),
                                    static_cast<double>(kMaxCircleVertices));
  return std::isnan(needed) ? kMaxCircleVertices : static_cast<int>(bounded);
}

Outline CircleOutline(double centre_x, double centre_y, double radius, double start_angle) {
  const int count = CircleVertexCount(radius);
  Outline polygon;
  polygon.reserve(2 * static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    const double angle = start_angle + 2.0 * kPi * k / count;
    polygon.push_back(RoundToThousandth(centre_x + radius * std::cos(angle)));
    polygon.push_back(RoundToThousandth(centre_y + radius * std::sin(angle)));
  }
  return polygon;
}

}  // namespace quorin::dataset
