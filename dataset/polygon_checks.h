#pragma once

// Internal: checks of an annotation's polygon before it goes into a data set,
// and the area that its mask covers.
//
// Outlines are flat x, y, x, y, ... lists of finite numbers; the last vertex
// joins the first. Consecutive repeated vertices (also a last vertex that
// repeats the first) are one vertex.

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>

#include "dataset/polygon_geometry.h"

namespace quorin::dataset {

// Coordinates that the exact geometric tests can take: zero, or a magnitude
// from 1e-100 to 1e100 (products then neither overflow nor lose bits to
// underflow). Other values raise std::invalid_argument.
constexpr double kMinCheckedMagnitude = 1e-100;
constexpr double kMaxCheckedMagnitude = 1e100;

// The mask area of a polygon that crosses itself is found among all its
// self-intersections, whose number can grow as the square of the vertices (a
// star). A shape with more than kMaxSelfIntersections, or whose sweep would
// visit more edges in slabs than kMaxAreaSweepSteps (edges that many slabs
// share), is too complex to measure; giving up takes a quarter of a second
// or so. Shapes of more than a million crossings are left to that sweep.
constexpr std::size_t kMaxSelfIntersections = 4'000'000;
constexpr std::size_t kMaxAreaSweepSteps = 64'000'000;

class PolygonTooComplex : public std::runtime_error {
 public:
  PolygonTooComplex();
};

// Whether two edges that are not neighbours along the outline meet (cross or
// touch, also at a vertex), or two neighbouring edges fold back onto each
// other. An outline of fewer than three distinct vertices never crosses
// itself (it has no area instead). O(n log n): pairs of edges whose boxes
// overlap are tried first, and a sweep decides outlines with too many.
bool CrossesItself(const Outline& polygon);
// The same answer, always from the sweep.
bool CrossesItselfBySweep(const Outline& polygon);

// The area that a mask filled with the even-odd rule covers, to a millionth
// of a pixel as GeometryOfOutline gives it: the shoelace area for a polygon
// that does not cross itself. One whose edges meet only where two cross at a
// point inside both is measured along its edges, cut at the crossings that
// the check's grid of edge pairs finds; any other (edges that touch or run
// along each other) between the edges in horizontal slabs bounded by the
// vertices, each edge's part in a slab taken piecewise between its
// self-intersections. Takes the coordinates that CrossesItself takes; throws
// PolygonTooComplex beyond the bounds above.
double MaskArea(const Outline& polygon);

// MaskArea of a polygon that crosses itself, nothing for one that does not
// (as CrossesItself tells): one pass over the pairs of edges finds the
// crossings and measures between them.
std::optional<double> MaskAreaIfCrossing(const Outline& polygon);
// The same answer to the bit, the pairs of edges always taken cell by cell
// in the order of their left sides, which MaskAreaIfCrossing keeps to only
// where the order of the crossings found could change the area's bits.
std::optional<double> MaskAreaIfCrossingInWalkOrder(const Outline& polygon);

// MaskArea of a polygon that CrossesItself has found crossing, without
// looking for the crossing again.
double CrossingMaskArea(const Outline& polygon);
// The same area, always from the slab sweep.
double CrossingMaskAreaBySweep(const Outline& polygon);

// All vertices lie on one line or coincide: the fan of triangles from the
// first vertex covers at most a billionth of the bounding box.
bool HasNoArea(const Outline& polygon);
// The same, given the polygon's box as GeometryOfOutline gives it.
bool HasNoArea(const Outline& polygon, const std::array<double, 4>& bbox);

// Whether the box (x, y, width, height) reaches more than one pixel beyond
// [0, width] x [0, height] of the image.
bool ReachesOutsideImage(const std::array<double, 4>& bbox, double image_width,
                         double image_height);

// The polygon cut to [0, width] x [0, height], with its box and its mask
// area; everything empty when nothing of it lies inside the image. Where the
// polygon leaves the image and comes back, the cut outline runs along the
// border, possibly over itself: check for crossings before cutting.
struct ClippedPolygon {
  Outline polygon;
  PolygonGeometry geometry;
};
ClippedPolygon ClipToImage(const Outline& polygon, double image_width, double image_height);

}  // namespace quorin::dataset
