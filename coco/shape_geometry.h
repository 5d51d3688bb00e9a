#pragma once

// Internal: the outline, box and area of the three shape kinds of the COCO
// annotations, shared by the JSON builders and the direct file writer so that
// both follow one set of rules and messages.

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace quorin::coco {

struct ShapeGeometry {
  std::vector<double> outline;
  std::array<double, 4> box;   // left x, top y, width, height
  std::optional<double> area;  // absent: written as null
};

// Throws std::invalid_argument naming the kind and the annotation's Index when
// fewer than `needed` numbers were read.
void RequireCoordinates(const char* kind, const std::string& index, const char* what,
                        std::size_t count, std::size_t needed);

// The first and third corners span the rectangle; the other two are not read.
ShapeGeometry RectangleGeometry(const std::string& index, const std::vector<double>& p);

// The radius is the centre's x minus the first point's x. The centre is read
// only once the points have passed their check.
template <typename ReadCentre>
ShapeGeometry CircleGeometry(const std::string& index, const std::vector<double>& p,
                             ReadCentre read_centre) {
  RequireCoordinates("Circle", index, "", p.size(), 1);
  const std::vector<double>& c = read_centre();
  RequireCoordinates("Circle", index, "a center of ", c.size(), 2);
  const double r = c[0] - p[0];
  return {p, {c[0] - r, c[1] - r, r + r, r + r}, std::nullopt};
}

// The ring is closed by repeating the first point; the area is that of the
// bounding box.
ShapeGeometry PolygonGeometry(const std::string& index, const std::vector<double>& p);

}  // namespace quorin::coco
