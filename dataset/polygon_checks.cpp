#include "dataset/polygon_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorin::dataset {
namespace {

// Shewchuk's bound on the rounding error of the orientation determinant in
// doubles, (3 + 16 eps) eps with eps = 2^-53: beyond it the sign is right.
constexpr double kOrientationErrorBound = 3.3306690738754716e-16;
constexpr double kNoAreaFraction = 1e-9;

struct Point {
  double x;
  double y;
};

bool operator==(Point a, Point b) { return a.x == b.x && a.y == b.y; }

// The sweep order: by x, then by y.
bool SweepsBefore(Point a, Point b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }

// The order of the area sweep: by y, then by x.
bool RisesBefore(Point a, Point b) { return a.y < b.y || (a.y == b.y && a.x < b.x); }

void CheckMagnitudes(const Outline& polygon) {
  for (const double value : polygon) {
    const double magnitude = std::fabs(value);
    if (magnitude != 0.0 &&
        !(magnitude >= kMinCheckedMagnitude && magnitude <= kMaxCheckedMagnitude)) {
      std::ostringstream message;
      message << "coordinate " << value << " is outside the range the polygon checks take";
      throw std::invalid_argument(message.str());
    }
  }
}

// Drops consecutive repeats, the closing repeat of the first vertex included.
void DropRepeatedVertices(std::vector<Point>& points) {
  points.erase(std::unique(points.begin(), points.end()), points.end());
  while (points.size() > 1 && points.front() == points.back()) points.pop_back();
}

std::vector<Point> DistinctVertices(const Outline& polygon) {
  std::vector<Point> points;
  points.reserve(polygon.size() / 2);
  for (std::size_t i = 0; i + 1 < polygon.size(); i += 2) {
    points.push_back({polygon[i], polygon[i + 1]});
  }
  DropRepeatedVertices(points);
  return points;
}

std::size_t NextVertex(std::size_t vertex, std::size_t count) {
  return vertex + 1 == count ? 0 : vertex + 1;
}

// Knuth's error-free sum: sum + error == a + b exactly.
void TwoSum(double a, double b, double& sum, double& error) {
  sum = a + b;
  const double b_part = sum - a;
  const double a_part = sum - b_part;
  error = (a - a_part) + (b - b_part);
}

// The sign of the orientation determinant from its six products, each split
// into its rounded value and exact rest by fma and summed as a
// nonoverlapping expansion (Shewchuk's grow-expansion); the largest nonzero
// component of the sum carries the sign. Kept out of line: the filter in
// Orientation decides nearly every call without it.
[[gnu::noinline]] int ExactOrientation(Point a, Point b, Point c) {
  const std::pair<double, double> products[] = {{b.x, c.y},  {-b.x, a.y}, {-a.x, c.y},
                                                {-b.y, c.x}, {b.y, a.x},  {a.y, c.x}};
  std::array<double, 12> expansion{};
  std::size_t length = 0;
  const auto grow = [&](double term) {
    for (std::size_t i = 0; i < length; ++i) TwoSum(term, expansion[i], term, expansion[i]);
    expansion[length++] = term;
  };
  for (const auto& [left, right] : products) {
    const double product = left * right;
    grow(std::fma(left, right, -product));
    grow(product);
  }
  for (std::size_t i = length; i-- > 0;) {
    if (expansion[i] > 0.0) return 1;
    if (expansion[i] < 0.0) return -1;
  }
  return 0;
}

// +1 when c lies left of the line from a to b, -1 when right, 0 on it; exact.
// The orientation determinant in doubles, with the bound on its rounding
// error beyond which its sign is right.
struct RoundedDeterminant {
  double value;
  double bound;

  bool HasItsSign() const { return std::fabs(value) > bound; }
};

RoundedDeterminant OrientationDeterminant(Point a, Point b, Point c) {
  const double left = (b.x - a.x) * (c.y - a.y);
  const double right = (b.y - a.y) * (c.x - a.x);
  return {left - right, kOrientationErrorBound * (std::fabs(left) + std::fabs(right))};
}

inline int Orientation(Point a, Point b, Point c) {
  const RoundedDeterminant determinant = OrientationDeterminant(a, b, c);
  // The sign as a value, not a branch: it is as often one as the other.
  if (determinant.HasItsSign()) return (determinant.value > 0.0) - (determinant.value < 0.0);
  return ExactOrientation(a, b, c);
}

// For p on the line through a and b: whether it lies on the segment.
bool WithinSegmentBox(Point a, Point b, Point p) {
  return std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
         p.y <= std::max(a.y, b.y);
}

// How two segments meet: not at all, crossing at one point inside both, or
// otherwise (an end on the other segment, or along a common line).
enum class SegmentMeeting { kApart, kCross, kTouch };

SegmentMeeting HowSegmentsMeet(Point a, Point b, Point c, Point d) {
  const int c_side = Orientation(a, b, c);
  const int d_side = Orientation(a, b, d);
  if (c_side == d_side && c_side != 0) return SegmentMeeting::kApart;
  const int a_side = Orientation(c, d, a);
  const int b_side = Orientation(c, d, b);
  if (c_side != 0 && d_side != 0 && a_side != 0 && b_side != 0) {
    return a_side != b_side ? SegmentMeeting::kCross : SegmentMeeting::kApart;
  }
  if (c_side != d_side && a_side != b_side) return SegmentMeeting::kTouch;
  const bool touch =
      (c_side == 0 && WithinSegmentBox(a, b, c)) || (d_side == 0 && WithinSegmentBox(a, b, d)) ||
      (a_side == 0 && WithinSegmentBox(c, d, a)) || (b_side == 0 && WithinSegmentBox(c, d, b));
  return touch ? SegmentMeeting::kTouch : SegmentMeeting::kApart;
}

bool SegmentsMeet(Point a, Point b, Point c, Point d) {
  return HowSegmentsMeet(a, b, c, d) != SegmentMeeting::kApart;
}

// A vertex with its place along the outline.
struct SweepVertex {
  Point point;
  std::size_t index;
};

template <bool (*before)(Point, Point)>
std::vector<SweepVertex> SortedVertices(const std::vector<Point>& points) {
  std::vector<SweepVertex> vertices(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) vertices[i] = {points[i], i};
  std::sort(vertices.begin(), vertices.end(),
            [](const SweepVertex& a, const SweepVertex& b) { return before(a.point, b.point); });
  return vertices;
}

// Two vertices at the same place that are not neighbours along the outline.
bool RepeatsAVertex(const std::vector<SweepVertex>& in_sweep_order) {
  return std::adjacent_find(in_sweep_order.begin(), in_sweep_order.end(),
                            [](const SweepVertex& a, const SweepVertex& b) {
                              return a.point == b.point;
                            }) != in_sweep_order.end();
}

// Whether the edges into and out of b lie on one line and point back.
bool FoldsBack(Point a, Point b, Point c) {
  if (OrientationDeterminant(a, b, c).HasItsSign() || ExactOrientation(a, b, c) != 0) return false;
  if (a.x != b.x) return (a.x < b.x) == (c.x < b.x);
  return (a.y < b.y) == (c.y < b.y);
}

bool FoldsBackAnywhere(const std::vector<Point>& points) {
  Point before = points.back();
  Point at = points.front();
  for (std::size_t i = 1; i <= points.size(); ++i) {
    const Point after = points[i == points.size() ? 0 : i];
    if (FoldsBack(before, at, after)) return true;
    before = at;
    at = after;
  }
  return false;
}

// Whether every edge turns the same way around the vertices' mean point and
// the outline goes round that point once. Such an outline is star-shaped
// around it: no two edges meet but neighbours at their shared vertex, and
// none folds back. Most drawn outlines are; the sweep decides the others.
bool GoesOnceRoundItsCentre(const std::vector<Point>& points) {
  const std::size_t count = points.size();
  double sum_x = 0.0;
  double sum_y = 0.0;
  for (const Point point : points) {
    sum_x += point.x;
    sum_y += point.y;
  }
  const Point centre{sum_x / static_cast<double>(count), sum_y / static_cast<double>(count)};
  const int turn = Orientation(centre, points[0], points[1]);
  if (turn == 0) return false;
  // Each edge sweeps less than half a turn round the centre, so the outline
  // goes round it as often as it crosses the line through it in the
  // direction of its turn (a vertex on the line counts as above it).
  std::size_t rounds = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Point from = points[i];
    const Point to = points[NextVertex(i, count)];
    if (Orientation(centre, from, to) != turn) return false;
    const bool upwards = from.y < centre.y && to.y >= centre.y;
    const bool downwards = from.y >= centre.y && to.y < centre.y;
    if (turn > 0 ? upwards : downwards) ++rounds;
  }
  return rounds == 1;
}

struct SweepEdge {
  Point left;
  Point right;
  std::size_t index;  // edge i runs from vertex i to vertex i + 1
};

// Edges that the sweep line crosses, from the bottom up. An edge is compared
// when it enters, at its left end, with edges already crossed; two that
// compare equal touch there.
struct EdgeBelow {
  bool operator()(const SweepEdge& a, const SweepEdge& b) const {
    if (a.index == b.index) return false;
    if (a.left == b.left) return Orientation(a.left, a.right, b.right) > 0;
    if (SweepsBefore(a.left, b.left)) return Orientation(a.left, a.right, b.left) > 0;
    return Orientation(b.left, b.right, a.left) < 0;
  }
};

// Shamos and Hoey's sweep for the first meeting of two edges that are not
// neighbours; the vertices are distinct and no two neighbouring edges fold
// back, so neighbours meet only at their shared vertex.
class CrossingSweep {
 public:
  explicit CrossingSweep(const std::vector<Point>& points)
      : points_(points), count_(points.size()), positions_(points.size(), crossed_.end()) {}

  bool FindsMeeting(const std::vector<SweepVertex>& in_sweep_order) {
    for (const auto& [point, vertex] : in_sweep_order) {
      const std::size_t incoming = (vertex + count_ - 1) % count_;
      const std::size_t edges[] = {incoming, vertex};
      for (const std::size_t edge : edges) {
        if (Edge(edge).right == point && Leaves(edge)) return true;
      }
      for (const std::size_t edge : edges) {
        if (Edge(edge).left == point && Enters(edge)) return true;
      }
    }
    return false;
  }

 private:
  using Crossed = std::set<SweepEdge, EdgeBelow>;

  SweepEdge Edge(std::size_t index) const {
    const Point from = points_[index];
    const Point to = points_[(index + 1) % count_];
    return SweepsBefore(from, to) ? SweepEdge{from, to, index} : SweepEdge{to, from, index};
  }

  bool AreNeighbours(std::size_t a, std::size_t b) const {
    return (a + 1) % count_ == b || (b + 1) % count_ == a;
  }

  bool Meet(const SweepEdge& a, const SweepEdge& b) const {
    return !AreNeighbours(a.index, b.index) && SegmentsMeet(a.left, a.right, b.left, b.right);
  }

  bool Enters(std::size_t index) {
    const auto [position, inserted] = crossed_.insert(Edge(index));
    if (!inserted) return true;
    positions_[index] = position;
    if (position != crossed_.begin() && Meet(*std::prev(position), *position)) return true;
    const auto above = std::next(position);
    return above != crossed_.end() && Meet(*position, *above);
  }

  bool Leaves(std::size_t index) {
    const Crossed::iterator position = positions_[index];
    const auto above = std::next(position);
    const bool meet = position != crossed_.begin() && above != crossed_.end() &&
                      Meet(*std::prev(position), *above);
    crossed_.erase(position);
    return meet;
  }

  const std::vector<Point>& points_;
  const std::size_t count_;
  Crossed crossed_;
  std::vector<Crossed::iterator> positions_;
};

// A non-horizontal edge, from its lower to its upper end.
struct SlabEdge {
  Point low;
  Point high;

  double XAt(double y) const {
    if (y == low.y) return low.x;
    if (y == high.y) return high.x;
    return low.x + (y - low.y) * (high.x - low.x) / (high.y - low.y);
  }
};

// Where an edge crosses the bottom and the top line of a slab.
struct Span {
  double bottom;
  double top;
  const SlabEdge* edge;
};

// Sorts by `key` from an order that is nearly right; `on_swap` sees each
// pair that changes places (first the one that was on the left), exactly
// once per such pair.
template <typename Key, typename OnSwap>
void InsertionSort(std::vector<Span>& spans, Key key, OnSwap on_swap) {
  for (std::size_t i = 1; i < spans.size(); ++i) {
    for (std::size_t j = i; j > 0 && key(spans[j]) < key(spans[j - 1]); --j) {
      on_swap(spans[j - 1], spans[j]);
      std::swap(spans[j], spans[j - 1]);
    }
  }
}

// The even-odd area, swept from the lowest vertex up in slabs between
// horizontal lines with no vertex strictly between them. The edges in a slab
// are kept in x order from one slab to the next; the pairs that change places
// from the bottom to the top line cross inside. Along a line in the slab the
// inside width is the sum of the edges' x with signs that alternate in x
// order, - + - + ..., and an edge's sign flips at each of its crossings, so
// the slab's area is a sum over the edges of their x integrated piecewise
// between their own crossings. The work is linear in the edges per slab plus
// the crossings (sorted once).
class EvenOddSweep {
 public:
  explicit EvenOddSweep(const Outline& polygon) {
    const std::size_t count = polygon.size() / 2;
    if (count > std::numeric_limits<EdgeIndex>::max()) throw PolygonTooComplex();
    std::vector<Point> points(count);
    for (std::size_t i = 0; i < count; ++i) points[i] = {polygon[2 * i], polygon[2 * i + 1]};
    // Taking the vertices from the lowest up gives the edges by their lower
    // ends, as the sweep takes them in.
    edges_.reserve(count);
    for (const auto& [point, index] : SortedVertices<RisesBefore>(points)) {
      if (vertex_ys_.empty() || vertex_ys_.back() != point.y) vertex_ys_.push_back(point.y);
      const Point next = points[(index + 1) % count];
      const Point previous = points[(index + count - 1) % count];
      if (point.y < next.y) edges_.push_back({point, next});
      if (point.y < previous.y) edges_.push_back({point, previous});
    }
    pieces_.resize(edges_.size());
  }

  double Area() {
    double area = 0.0;
    std::size_t next_edge = 0;
    for (std::size_t k = 0; k + 1 < vertex_ys_.size(); ++k) {
      const double bottom = vertex_ys_[k];
      // Edges kept from the slab below are in x order along its top line,
      // which is this bottom line; edges that start here are merged in.
      const std::size_t kept = spans_.size();
      while (next_edge < edges_.size() && edges_[next_edge].low.y <= bottom) {
        const SlabEdge& edge = edges_[next_edge++];
        spans_.push_back({edge.low.x, 0.0, &edge});
      }
      if (kept > 0 && spans_.size() > kept) MergeStartingEdges(kept);
      const double top = vertex_ys_[k + 1];
      area += SlabArea(bottom, top);
      KeepEdgesAbove(top);
    }
    return area;
  }

 private:
  using EdgeIndex = std::uint32_t;

  static bool BottomBefore(const Span& a, const Span& b) { return a.bottom < b.bottom; }

  // The edges from `kept` on start on the bottom line, in x order: merged
  // into those kept, after any at the same x (as a stable merge puts them).
  void MergeStartingEdges(std::size_t kept) {
    const auto middle = spans_.begin() + static_cast<std::ptrdiff_t>(kept);
    merged_.clear();
    std::merge(spans_.begin(), middle, middle, spans_.end(), std::back_inserter(merged_),
               BottomBefore);
    spans_.swap(merged_);
  }

  // The edges that go on above the line at `top`, their top the next slab's
  // bottom, in the order they are in.
  void KeepEdgesAbove(double top) {
    std::size_t kept = 0;
    for (const Span& span : spans_) {
      if (span.edge->high.y <= top) continue;
      spans_[kept] = span;
      spans_[kept].bottom = span.top;
      ++kept;
    }
    spans_.resize(kept);
  }

  // Two edges that change places at height y.
  struct Crossing {
    double y;
    EdgeIndex left;
    EdgeIndex right;
  };

  // The part of an edge's signed integral not yet taken: from height y, where
  // it lies at x, with the sign it has there.
  struct OpenPiece {
    double y;
    double x;
    double sign;
  };

  void CountSteps(std::size_t steps) {
    steps_ += steps;
    if (steps_ > kMaxAreaSweepSteps) throw PolygonTooComplex();
  }

  EdgeIndex IndexOf(const SlabEdge* edge) const {
    return static_cast<EdgeIndex>(edge - edges_.data());
  }

  // Leaves spans_ in x order along the top line.
  double SlabArea(double bottom, double top) {
    CountSteps(spans_.size());
    bool in_top_order = true;
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      spans_[i].top = spans_[i].edge->XAt(top);
      if (i > 0 && spans_[i].top < spans_[i - 1].top) in_top_order = false;
    }
    crossings_in_slab_.clear();
    if (!in_top_order) {
      for (std::size_t i = 0; i < spans_.size(); ++i) {
        pieces_[IndexOf(spans_[i].edge)] = {bottom, spans_[i].bottom, i % 2 == 0 ? -1.0 : 1.0};
      }
      InsertionSort(
          spans_, [](const Span& span) { return span.top; },
          [&](const Span& left, const Span& right) { AddCrossing(left, right, bottom, top); });
    }
    if (crossings_in_slab_.empty()) {
      double width = 0.0;
      for (std::size_t i = 0; i + 1 < spans_.size(); i += 2) {
        width += (spans_[i + 1].bottom + spans_[i + 1].top) - (spans_[i].bottom + spans_[i].top);
      }
      return (top - bottom) * width / 2.0;
    }
    std::sort(crossings_in_slab_.begin(), crossings_in_slab_.end(),
              [](const Crossing& a, const Crossing& b) { return a.y < b.y; });
    // The signs sum to naught at every height, so x may be taken from any
    // common origin; the slab's leftmost bottom keeps the terms small.
    const double origin = spans_.front().bottom;
    double twice_area = 0.0;
    const auto close_piece = [&](OpenPiece& piece, double y, double x) {
      twice_area += piece.sign * (y - piece.y) * ((piece.x - origin) + (x - origin));
      piece = {y, x, -piece.sign};
    };
    for (const Crossing& crossing : crossings_in_slab_) {
      for (const EdgeIndex edge : {crossing.left, crossing.right}) {
        close_piece(pieces_[edge], crossing.y, edges_[edge].XAt(crossing.y));
      }
    }
    for (const Span& span : spans_) close_piece(pieces_[IndexOf(span.edge)], top, span.top);
    return twice_area / 2.0;
  }

  // The crossing of `left`, on the left at the bottom line, and `right`, on
  // the left at the top line. Where they part from a shared point on the
  // bottom line they change places there; on the top line the change is
  // past the slab.
  void AddCrossing(const Span& left, const Span& right, double bottom, double top) {
    if (++crossings_ > kMaxSelfIntersections) throw PolygonTooComplex();
    CountSteps(1);
    const double gap_bottom = right.bottom - left.bottom;
    const double gap_top = left.top - right.top;
    const double y = bottom + (top - bottom) * (gap_bottom / (gap_bottom + gap_top));
    if (y >= top) return;
    if (y > bottom) {
      crossings_in_slab_.push_back({y, IndexOf(left.edge), IndexOf(right.edge)});
      return;
    }
    pieces_[IndexOf(left.edge)].sign *= -1.0;
    pieces_[IndexOf(right.edge)].sign *= -1.0;
  }

  std::vector<SlabEdge> edges_;
  std::vector<double> vertex_ys_;
  std::vector<Span> spans_;
  std::vector<Span> merged_;  // reused by MergeStartingEdges
  std::vector<Crossing> crossings_in_slab_;
  std::vector<OpenPiece> pieces_;  // by index in edges_
  std::size_t crossings_ = 0;
  std::size_t steps_ = 0;
};

// One side of the image rectangle: the points whose coordinate on `axis`
// (0 for x, 1 for y) lies on the image's side of `bound`.
struct ImageSide {
  int axis;
  double bound;
  bool keeps_below;

  bool Keeps(Point p) const {
    const double value = axis == 0 ? p.x : p.y;
    return keeps_below ? value <= bound : value >= bound;
  }

  Point Crossing(Point from, Point to) const {
    if (axis == 0) {
      const double t = (bound - from.x) / (to.x - from.x);
      return {bound, from.y + t * (to.y - from.y)};
    }
    const double t = (bound - from.y) / (to.y - from.y);
    return {from.x + t * (to.x - from.x), bound};
  }
};

// Sutherland and Hodgman's clipping of the outline by one side.
std::vector<Point> ClipBySide(const std::vector<Point>& points, const ImageSide& side) {
  std::vector<Point> kept;
  kept.reserve(points.size() + 4);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point previous = points[(i + points.size() - 1) % points.size()];
    const Point current = points[i];
    if (side.Keeps(current)) {
      if (!side.Keeps(previous)) kept.push_back(side.Crossing(previous, current));
      kept.push_back(current);
    } else if (side.Keeps(previous)) {
      kept.push_back(side.Crossing(previous, current));
    }
  }
  return kept;
}

Outline Flatten(const std::vector<Point>& points) {
  Outline flat;
  flat.reserve(2 * points.size());
  for (const Point point : points) {
    flat.push_back(point.x);
    flat.push_back(point.y);
  }
  return flat;
}

}  // namespace

PolygonTooComplex::PolygonTooComplex()
    : std::runtime_error("the polygon crosses itself too often to measure its area") {}

namespace {

enum class Meeting { kFound, kNone, kUndecided };

struct EdgeBox {
  double left;
  double right;
  double bottom;
  double top;
};

// How much work the pruned check may do, per edge, before it leaves the
// outline to the sweep: places of edges in the grid's cells, and pairs of
// edges tried in a cell. Outlines of short edges, as drawn, need a few; long
// edges over many cells, or many edges in one, would make it quadratic.
constexpr std::size_t kGridPlacesPerEdge = 4;
// Cells hold this many edges on average: trying a pair of short edges costs
// less than the finer grid that would keep them apart.
constexpr std::size_t kEdgesPerCell = 16;
constexpr std::size_t kPrunedPairsPerEdge = 32;

// A grid of `cells` cells or so over the outline's box. A cell's column
// and row are monotone in x and y, so two edges that meet share a cell: the
// larger of their left sides and of their bottoms is a point in both boxes.
class EdgeGrid {
 public:
  EdgeGrid(const EdgeBox& whole, std::size_t cells) : left_(whole.left), bottom_(whole.bottom) {
    const double width = whole.right - whole.left;
    const double height = whole.top - whole.bottom;
    const double count = static_cast<double>(cells);
    columns_ = static_cast<std::size_t>(std::clamp(std::sqrt(count * width / height), 1.0, count));
    rows_ = std::max<std::size_t>(1, cells / columns_);
    x_scale_ = static_cast<double>(columns_) / width;
    y_scale_ = static_cast<double>(rows_) / height;
  }

  // The same grid with each cell cut in two both ways. The scales double
  // exactly, so a point's column and row there, halved, are those here.
  EdgeGrid Halved() const {
    EdgeGrid fine = *this;
    fine.columns_ *= 2;
    fine.rows_ *= 2;
    fine.x_scale_ *= 2.0;
    fine.y_scale_ *= 2.0;
    return fine;
  }

  std::size_t Cells() const { return columns_ * rows_; }
  std::size_t Columns() const { return columns_; }
  std::size_t Column(double x) const { return Clamped((x - left_) * x_scale_, columns_); }
  std::size_t Row(double y) const { return Clamped((y - bottom_) * y_scale_, rows_); }

 private:
  static std::size_t Clamped(double position, std::size_t count) {
    if (!(position > 0.0)) return 0;
    if (position >= static_cast<double>(count - 1)) return count - 1;
    return static_cast<std::size_t>(position);
  }

  double left_;
  double bottom_;
  std::size_t columns_ = 1;
  std::size_t rows_ = 1;
  double x_scale_ = 0.0;
  double y_scale_ = 0.0;
};

// The grid of the pruned check over the outline's box; nothing for an
// outline with no area, whose edges a grid cannot spread.
std::optional<EdgeGrid> GridOver(const std::vector<Point>& points) {
  EdgeBox whole{points[0].x, points[0].x, points[0].y, points[0].y};
  for (const Point point : points) {
    whole = {std::min(whole.left, point.x), std::max(whole.right, point.x),
             std::min(whole.bottom, point.y), std::max(whole.top, point.y)};
  }
  if (!(whole.right > whole.left) || !(whole.top > whole.bottom)) return std::nullopt;
  return EdgeGrid(whole, std::max<std::size_t>(1, points.size() / kEdgesPerCell));
}

// The columns and rows of the grid that an edge's box spans.
struct CellSpan {
  std::uint32_t first_column;
  std::uint32_t last_column;
  std::uint32_t first_row;
  std::uint32_t last_row;

  std::size_t Cells() const {
    return std::size_t{last_column - first_column + 1} * (last_row - first_row + 1);
  }

  // The span in the grid whose cells are two by two of this one's.
  CellSpan Coarser() const {
    return {first_column / 2, last_column / 2, first_row / 2, last_row / 2};
  }

  // `visit(cell)` for each cell of a grid of `columns` columns, row by row.
  template <typename Visit>
  void ForEachCell(std::size_t columns, Visit visit) const {
    if (first_column == last_column && first_row == last_row) {
      visit(first_row * columns + first_column);
      return;
    }
    for (std::size_t row = first_row; row <= last_row; ++row) {
      for (std::size_t column = first_column; column <= last_column; ++column) {
        visit(row * columns + column);
      }
    }
  }
};

// The edges of each cell of a grid, one cell after the other: cell c's
// from starts[c] to starts[c + 1], in the order of the outline.
struct EdgesInCells {
  std::size_t columns = 0;
  std::vector<CellSpan> spans;  // by edge
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> edges;
};

// The cells that each edge's box covers; false once they would be more
// than `max_places`. The cells of an edge's box are those between its
// ends' columns and rows, which keep the order of x and y.
bool SpansEdges(const std::vector<Point>& points, const EdgeGrid& grid, std::size_t max_places,
                EdgesInCells& cells) {
  const std::size_t count = points.size();
  cells.columns = grid.Columns();
  cells.spans.resize(count);
  const auto column_of = [&](std::size_t i) {
    return static_cast<std::uint32_t>(grid.Column(points[i].x));
  };
  const auto row_of = [&](std::size_t i) {
    return static_cast<std::uint32_t>(grid.Row(points[i].y));
  };
  const std::uint32_t first_column = column_of(0), first_row = row_of(0);
  std::uint32_t column = first_column, row = first_row;
  std::size_t places = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    const std::uint32_t next_column = last ? first_column : column_of(i + 1);
    const std::uint32_t next_row = last ? first_row : row_of(i + 1);
    CellSpan& span = cells.spans[i];
    span = {std::min(column, next_column), std::max(column, next_column), std::min(row, next_row),
            std::max(row, next_row)};
    places += span.Cells();
    if (places > max_places) return false;
    column = next_column;
    row = next_row;
  }
  return true;
}

// Lays the edges out in the grid's `cell_count` cells, given their spans:
// each cell's edges counted, then placed from the last edge down.
void LaysOutEdges(std::size_t cell_count, EdgesInCells& cells) {
  std::vector<std::uint32_t>& starts = cells.starts;
  starts.assign(cell_count + 1, 0);
  for (const CellSpan& span : cells.spans) {
    span.ForEachCell(cells.columns, [&starts](std::size_t cell) { ++starts[cell]; });
  }
  for (std::size_t cell = 1; cell + 1 < starts.size(); ++cell) starts[cell] += starts[cell - 1];
  starts.back() = starts[starts.size() - 2];
  cells.edges.resize(starts.back());
  for (std::size_t i = cells.spans.size(); i-- > 0;) {
    cells.spans[i].ForEachCell(cells.columns, [&](std::size_t cell) {
      cells.edges[--starts[cell]] = static_cast<std::uint32_t>(i);
    });
  }
}

// An edge as a cell holds it while its pairs are tried: its box, its number
// along the outline, and whether this cell is in its first column
// (kInFirstColumn) and in its first row (kInFirstRow).
struct CellEdge {
  EdgeBox box;
  std::uint32_t index;
  std::uint32_t firsts;
};
constexpr std::uint32_t kInFirstColumn = 1;
constexpr std::uint32_t kInFirstRow = 2;

// The edges of a cell as CellEdge, in the order of `places` (their places
// among the cell's edges), or of the cell when there are none.
void TakeCellEdges(const std::vector<Point>& points, const EdgesInCells& cells, std::size_t cell,
                   const std::uint32_t* places, std::vector<CellEdge>& in_cell) {
  const std::size_t count = points.size();
  const std::size_t row = cell / cells.columns;
  const std::size_t column = cell - row * cells.columns;
  const std::uint32_t* const cell_edges = cells.edges.data() + cells.starts[cell];
  in_cell.resize(cells.starts[cell + 1] - cells.starts[cell]);
  for (std::size_t k = 0; k < in_cell.size(); ++k) {
    const std::uint32_t edge = cell_edges[places == nullptr ? k : places[k]];
    const CellSpan& span = cells.spans[edge];
    const Point from = points[edge];
    const Point to = points[NextVertex(edge, count)];
    in_cell[k] = {{std::min(from.x, to.x), std::max(from.x, to.x), std::min(from.y, to.y),
                   std::max(from.y, to.y)},
                  edge,
                  (span.first_column == column ? kInFirstColumn : 0) |
                      (span.first_row == row ? kInFirstRow : 0)};
  }
}

// Whether edges a and b of an outline of `count` edges follow each other.
bool AreNeighbourEdges(std::uint32_t a, std::uint32_t b, std::size_t count) {
  const std::uint32_t apart = a > b ? a - b : b - a;
  return apart == 1 || apart == count - 1;
}

// Whether the pair is tried in this cell: the corner of the boxes' overlap
// with the least x and y lies in the first column and the first row that
// both reach, where one of them starts in the cell's column and one in its
// row.
bool IsCornerCell(const CellEdge& a, const CellEdge& b) {
  return (a.firsts | b.firsts) == (kInFirstColumn | kInFirstRow);
}

// The left side of the box of the edge at `place` among a cell's edges.
struct LeftSide {
  double left;
  std::uint32_t place;
};

// Visits each pair of edges that are not neighbours and whose boxes overlap,
// once, in the cell of the grid that holds the corner of the boxes' overlap;
// `visit(a, b)` returns false to stop the walk. In each cell, sorted by
// their left sides, an edge is tried with those that start left of its right
// side; a is the one sorted first, which for equal sides is std::sort's
// choice, and the point where two edges cross is found along a. False once
// the grid would take more work than its budget: the pairs visited until
// then are only some of them. `cells` may bring the edges' spans in the
// grid, found within the budget of places.
template <typename Visit>
bool VisitsOverlappingPairsInOrder(const std::vector<Point>& points, const EdgeGrid& grid,
                                   Visit visit, EdgesInCells cells = {}) {
  const std::size_t count = points.size();
  if (cells.spans.empty() && !SpansEdges(points, grid, kGridPlacesPerEdge * count, cells)) {
    return false;
  }
  LaysOutEdges(grid.Cells(), cells);
  std::size_t budget = kPrunedPairsPerEdge * count;
  std::vector<LeftSide> by_left;
  std::vector<std::uint32_t> places;
  std::vector<CellEdge> in_cell;
  for (std::size_t cell = 0; cell + 1 < cells.starts.size(); ++cell) {
    const std::uint32_t* const cell_edges = cells.edges.data() + cells.starts[cell];
    by_left.resize(cells.starts[cell + 1] - cells.starts[cell]);
    for (std::size_t k = 0; k < by_left.size(); ++k) {
      const std::uint32_t edge = cell_edges[k];
      by_left[k] = {std::min(points[edge].x, points[NextVertex(edge, count)].x),
                    static_cast<std::uint32_t>(k)};
    }
    std::sort(by_left.begin(), by_left.end(),
              [](const LeftSide& a, const LeftSide& b) { return a.left < b.left; });
    places.resize(by_left.size());
    for (std::size_t k = 0; k < by_left.size(); ++k) places[k] = by_left[k].place;
    TakeCellEdges(points, cells, cell, places.data(), in_cell);
    for (auto a = in_cell.begin(); a != in_cell.end(); ++a) {
      for (auto b = a + 1; b != in_cell.end() && b->box.left <= a->box.right; ++b) {
        if (budget-- == 0) return false;
        if (!IsCornerCell(*a, *b)) continue;
        if (!(a->box.bottom <= b->box.top && b->box.bottom <= a->box.top)) continue;
        if (AreNeighbourEdges(a->index, b->index, count)) continue;
        if (!visit(a->index, b->index)) return true;
      }
    }
  }
  return true;
}

// How a walk over the pairs of a grid ended.
enum class PairWalk {
  kDone,        // every pair visited, or the visitor stopped
  kUndecided,   // more places than the walk in order's budget: nothing visited
  kInOrderOnly  // cells so full that only the walk in order may take them
};

// The pairs that VisitsOverlappingPairsInOrder visits, on a grid of four
// cells to each of that walk's, where cells hold so few edges that trying
// every two in a cell costs less than sorting them: `visit(a, b, tied)`
// with a the edge of the lesser left side, or either when the two are
// equal (tied). Only the walk in order decides (kInOrderOnly), and nothing
// is visited, where the edges would take more places here than that walk's
// budget of places (so this grid takes no more memory than that one), and
// where that walk's cells hold more pairs together than its budget of pairs,
// which it might then run out of; `cells` then holds the edges' spans in
// its grid, if found. The pairs tried here are at most four times that
// budget. That walk's budget of places is checked on the spans halved.
template <typename Visit>
PairWalk VisitsOverlappingPairs(const std::vector<Point>& points, const EdgeGrid& grid, Visit visit,
                                EdgesInCells& cells) {
  const std::size_t count = points.size();
  const EdgeGrid fine = grid.Halved();
  if (!SpansEdges(points, fine, kGridPlacesPerEdge * count, cells)) {
    cells = EdgesInCells{};
    return PairWalk::kInOrderOnly;
  }
  {
    // The walk in order's budgets, on its grid.
    std::size_t coarse_places = 0;
    for (const CellSpan& span : cells.spans) {
      coarse_places += span.Coarser().Cells();
      if (coarse_places > kGridPlacesPerEdge * count) return PairWalk::kUndecided;
    }
    std::vector<std::uint32_t> coarse_counts(grid.Cells(), 0);
    for (const CellSpan& span : cells.spans) {
      span.Coarser().ForEachCell(grid.Columns(), [&](std::size_t cell) { ++coarse_counts[cell]; });
    }
    std::size_t pairs = 0;
    for (const std::size_t edges : coarse_counts) pairs += edges > 1 ? edges * (edges - 1) / 2 : 0;
    if (pairs > kPrunedPairsPerEdge * count) {
      for (CellSpan& span : cells.spans) span = span.Coarser();
      cells.columns = grid.Columns();
      return PairWalk::kInOrderOnly;
    }
  }
  LaysOutEdges(fine.Cells(), cells);
  std::vector<CellEdge> in_cell;
  for (std::size_t cell = 0; cell + 1 < cells.starts.size(); ++cell) {
    if (cells.starts[cell + 1] - cells.starts[cell] < 2) continue;
    TakeCellEdges(points, cells, cell, nullptr, in_cell);
    for (std::size_t i = 0; i < in_cell.size(); ++i) {
      const CellEdge& a = in_cell[i];
      for (std::size_t j = i + 1; j < in_cell.size(); ++j) {
        const CellEdge& b = in_cell[j];
        // One branch for the tests that pass or fail unpredictably.
        const bool overlap = (a.box.left <= b.box.right) & (b.box.left <= a.box.right) &
                             (a.box.bottom <= b.box.top) & (b.box.bottom <= a.box.top);
        if (!(overlap & IsCornerCell(a, b)) || AreNeighbourEdges(a.index, b.index, count)) {
          continue;
        }
        const bool a_first = a.box.left < b.box.left;
        const bool tied = a.box.left == b.box.left;
        if (!visit(a_first ? a.index : b.index, a_first ? b.index : a.index, tied)) {
          return PairWalk::kDone;
        }
      }
    }
  }
  return PairWalk::kDone;
}

// Whether edges that are not neighbours meet, from the pairs in a grid.
// Two vertices at one place make edges that are not neighbours meet there,
// so this also finds what RepeatsAVertex finds.
Meeting MeetingInAGrid(const std::vector<Point>& points) {
  const std::optional<EdgeGrid> grid = GridOver(points);
  if (!grid) return Meeting::kUndecided;
  const std::size_t count = points.size();
  bool found = false;
  const auto meet = [&](std::size_t a, std::size_t b) {
    found = SegmentsMeet(points[a], points[NextVertex(a, count)], points[b],
                         points[NextVertex(b, count)]);
    return !found;
  };
  EdgesInCells cells;
  switch (VisitsOverlappingPairs(
      points, *grid, [&](std::size_t a, std::size_t b, bool) { return meet(a, b); }, cells)) {
    case PairWalk::kDone:
      return found ? Meeting::kFound : Meeting::kNone;
    case PairWalk::kUndecided:
      return Meeting::kUndecided;
    case PairWalk::kInOrderOnly:
      break;
  }
  const bool decided = VisitsOverlappingPairsInOrder(points, *grid, meet, std::move(cells));
  if (found) return Meeting::kFound;
  return decided ? Meeting::kNone : Meeting::kUndecided;
}

// A point where an edge crosses another, `along` the edge from its first
// vertex as a share of its length.
struct EdgeCrossing {
  std::uint32_t edge;
  double along;
  Point at;
};

// Where the segment from a to b crosses the line through c and d, as a
// share of the way from a; the two ends lie on either side of that line.
double CrossingShare(Point a, Point b, Point c, Point d) {
  const double at_a = (d.x - c.x) * (a.y - c.y) - (d.y - c.y) * (a.x - c.x);
  const double at_b = (d.x - c.x) * (b.y - c.y) - (d.y - c.y) * (b.x - c.x);
  const double share = at_a / (at_a - at_b);
  return std::isfinite(share) ? std::clamp(share, 0.0, 1.0) : 0.5;
}

// What a grid finds of the meetings of edges that are not neighbours.
enum class GridMeetings {
  kNone,         // none meet
  kCrossings,    // some cross, each two at one point inside both, and none meet otherwise
  kForTheSweep,  // two meet otherwise (at a vertex or along a common line), or too many cross
  kUndecided,    // the grid could not tell
};

// Outlines whose edges cross more often than this are measured by the slab
// sweep, which keeps only one slab's crossings at a time.
constexpr std::size_t kMaxCrossingsAlongEdges = 1'000'000;

// The crossings that a grid collects, and whether they are in the order
// that the walk in order finds them.
struct GridCrossings {
  std::vector<EdgeCrossing> found;
  bool in_walk_order = false;
};

// Collects, for each pair of edges that cross, the point on each of them:
// from the finer grid unless `in_walk_order`, or it cannot tell which of
// two crossing edges the walk in order takes first (their left sides are
// equal).
GridMeetings CrossingsInAGrid(const std::vector<Point>& points, bool in_walk_order,
                              GridCrossings& crossings) {
  crossings.found.clear();
  crossings.in_walk_order = in_walk_order;
  const std::optional<EdgeGrid> grid = GridOver(points);
  if (!grid) return GridMeetings::kUndecided;
  const std::size_t count = points.size();
  bool for_the_sweep = false;
  bool tied = false;
  std::vector<EdgeCrossing>& found = crossings.found;
  // The point where a crosses b is found along a.
  const auto cross = [&](std::size_t a, std::size_t b, bool equal_left_sides) {
    const Point a_from = points[a], a_to = points[NextVertex(a, count)];
    const Point b_from = points[b], b_to = points[NextVertex(b, count)];
    const SegmentMeeting meeting = HowSegmentsMeet(a_from, a_to, b_from, b_to);
    if (meeting == SegmentMeeting::kApart) return true;
    if (meeting == SegmentMeeting::kTouch || found.size() >= 2 * kMaxCrossingsAlongEdges) {
      for_the_sweep = true;
      return false;
    }
    if (equal_left_sides) {
      tied = true;
      return false;
    }
    const double share = CrossingShare(a_from, a_to, b_from, b_to);
    const Point at{a_from.x + share * (a_to.x - a_from.x), a_from.y + share * (a_to.y - a_from.y)};
    found.push_back({static_cast<std::uint32_t>(a), share, at});
    found.push_back({static_cast<std::uint32_t>(b), CrossingShare(b_from, b_to, a_from, a_to), at});
    return true;
  };
  bool decided = true;
  EdgesInCells cells;
  const PairWalk walk =
      in_walk_order ? PairWalk::kInOrderOnly : VisitsOverlappingPairs(points, *grid, cross, cells);
  if (walk == PairWalk::kUndecided) return GridMeetings::kUndecided;
  if (walk == PairWalk::kInOrderOnly || tied) {
    // After a tie the cells are the finer grid's: the walk finds its own.
    if (tied) cells = EdgesInCells{};
    found.clear();
    tied = false;
    crossings.in_walk_order = true;
    decided = VisitsOverlappingPairsInOrder(
        points, *grid, [&](std::size_t a, std::size_t b) { return cross(a, b, false); },
        std::move(cells));
  }
  if (for_the_sweep) return GridMeetings::kForTheSweep;
  if (!decided) return GridMeetings::kUndecided;
  return found.empty() ? GridMeetings::kNone : GridMeetings::kCrossings;
}

// The crossings by edge, counted into place, then along each edge from its
// first vertex; an edge crosses few.
std::vector<EdgeCrossing> AlongEdges(std::size_t count, const std::vector<EdgeCrossing>& found) {
  std::vector<std::uint32_t> starts(count + 1, 0);
  for (const EdgeCrossing& crossing : found) ++starts[crossing.edge + 1];
  for (std::size_t edge = 1; edge <= count; ++edge) starts[edge] += starts[edge - 1];
  std::vector<EdgeCrossing> crossings(found.size());
  {
    std::vector<std::uint32_t> filled(starts.begin(), starts.end() - 1);
    for (const EdgeCrossing& crossing : found) crossings[filled[crossing.edge]++] = crossing;
  }
  for (std::size_t edge = 0; edge < count; ++edge) {
    if (starts[edge + 1] - starts[edge] < 2) continue;
    std::sort(crossings.begin() + starts[edge], crossings.begin() + starts[edge + 1],
              [](const EdgeCrossing& a, const EdgeCrossing& b) { return a.along < b.along; });
  }
  return crossings;
}

// Whether some edge is crossed twice at the same share of its length, given
// the crossings along the edges: the order of the two is then the order in
// which they were found.
bool CrossesAtOneShare(const std::vector<EdgeCrossing>& along_edges) {
  return std::adjacent_find(along_edges.begin(), along_edges.end(),
                            [](const EdgeCrossing& a, const EdgeCrossing& b) {
                              return a.edge == b.edge && a.along == b.along;
                            }) != along_edges.end();
}

// The even-odd area of an outline whose edges meet, if at all, only where
// two cross at one point inside both, and none folds back onto the one
// before, given those crossings along the edges. Each edge is cut at its
// crossings into pieces of the border of the area that the rule fills. That
// area lies on one side of an edge up to its next crossing and on the other
// side after it, and at a vertex, where no other edge passes, it stays on
// the same side of the next edge. The sum of x dy over the pieces, each
// signed by the side the area lies on, is the area or its negative,
// whichever side it starts on.
double AreaAlongCrossings(const std::vector<Point>& points,
                          const std::vector<EdgeCrossing>& crossings) {
  const std::size_t count = points.size();
  // Measured from the first vertex, which keeps the terms small.
  const Point origin = points[0];
  double twice_area = 0.0;
  double sign = 1.0;
  Point from = points[0];
  const auto add_piece = [&](Point to) {
    twice_area += sign * ((from.x - origin.x) + (to.x - origin.x)) * (to.y - from.y);
    from = to;
  };
  auto crossing = crossings.begin();
  for (std::size_t edge = 0; edge < count; ++edge) {
    for (; crossing != crossings.end() && crossing->edge == edge; ++crossing) {
      add_piece(crossing->at);
      sign = -sign;
    }
    add_piece(points[NextVertex(edge, count)]);
  }
  return std::fabs(twice_area) / 2.0;
}

// AreaAlongCrossings of the crossings a grid collects, found again in the
// order of the walk in order where that order counts.
double AreaAlongGridCrossings(const std::vector<Point>& points, GridCrossings& crossings) {
  std::vector<EdgeCrossing> along_edges = AlongEdges(points.size(), crossings.found);
  if (!crossings.in_walk_order && CrossesAtOneShare(along_edges)) {
    CrossingsInAGrid(points, true, crossings);
    along_edges = AlongEdges(points.size(), crossings.found);
  }
  return AreaAlongCrossings(points, along_edges);
}

bool GridCanTake(const std::vector<Point>& points) {
  return points.size() <= std::numeric_limits<std::uint32_t>::max() / kGridPlacesPerEdge;
}

// The sweep's answer for distinct vertices, at least three.
bool SweepFindsMeeting(const std::vector<Point>& points) {
  const std::vector<SweepVertex> in_sweep_order = SortedVertices<SweepsBefore>(points);
  if (RepeatsAVertex(in_sweep_order) || FoldsBackAnywhere(points)) return true;
  return CrossingSweep(points).FindsMeeting(in_sweep_order);
}

template <bool pruned>
bool CrossesItselfWith(const Outline& polygon) {
  CheckMagnitudes(polygon);
  const std::vector<Point> points = DistinctVertices(polygon);
  if (points.size() < 3) return false;
  if (GoesOnceRoundItsCentre(points)) return false;
  if (pruned && GridCanTake(points)) {
    if (FoldsBackAnywhere(points)) return true;
    const Meeting meeting = MeetingInAGrid(points);
    if (meeting != Meeting::kUndecided) return meeting == Meeting::kFound;
  }
  return SweepFindsMeeting(points);
}

double SweptArea(const Outline& polygon) { return RoundToMillionth(EvenOddSweep(polygon).Area()); }

}  // namespace

bool CrossesItself(const Outline& polygon) { return CrossesItselfWith<true>(polygon); }

bool CrossesItselfBySweep(const Outline& polygon) { return CrossesItselfWith<false>(polygon); }

double MaskArea(const Outline& polygon) {
  if (polygon.size() < 6) return 0.0;
  const std::optional<double> area = MaskAreaIfCrossing(polygon);
  return area ? *area : GeometryOfOutline(polygon).area;
}

namespace {

template <bool in_walk_order>
std::optional<double> MaskAreaIfCrossingWith(const Outline& polygon) {
  CheckMagnitudes(polygon);
  const std::vector<Point> points = DistinctVertices(polygon);
  if (points.size() < 3 || GoesOnceRoundItsCentre(points)) return std::nullopt;
  if (GridCanTake(points) && !FoldsBackAnywhere(points)) {
    GridCrossings crossings;
    switch (CrossingsInAGrid(points, in_walk_order, crossings)) {
      case GridMeetings::kNone:
        return std::nullopt;
      case GridMeetings::kCrossings:
        return RoundToMillionth(AreaAlongGridCrossings(points, crossings));
      case GridMeetings::kForTheSweep:
        return SweptArea(polygon);
      case GridMeetings::kUndecided:
        break;
    }
  }
  if (!SweepFindsMeeting(points)) return std::nullopt;
  return SweptArea(polygon);
}

}  // namespace

std::optional<double> MaskAreaIfCrossing(const Outline& polygon) {
  return MaskAreaIfCrossingWith<false>(polygon);
}

std::optional<double> MaskAreaIfCrossingInWalkOrder(const Outline& polygon) {
  return MaskAreaIfCrossingWith<true>(polygon);
}

double CrossingMaskArea(const Outline& polygon) {
  CheckMagnitudes(polygon);
  if (polygon.size() < 6) return 0.0;
  const std::vector<Point> points = DistinctVertices(polygon);
  if (points.size() >= 3 && GridCanTake(points) && !FoldsBackAnywhere(points)) {
    GridCrossings crossings;
    const GridMeetings meetings = CrossingsInAGrid(points, false, crossings);
    if (meetings == GridMeetings::kNone || meetings == GridMeetings::kCrossings) {
      return RoundToMillionth(AreaAlongGridCrossings(points, crossings));
    }
  }
  return SweptArea(polygon);
}

double CrossingMaskAreaBySweep(const Outline& polygon) {
  CheckMagnitudes(polygon);
  if (polygon.size() < 6) return 0.0;
  return SweptArea(polygon);
}

bool HasNoArea(const Outline& polygon) {
  return polygon.size() / 2 < 3 || HasNoArea(polygon, GeometryOfOutline(polygon).bbox);
}

bool HasNoArea(const Outline& polygon, const std::array<double, 4>& bbox) {
  const std::size_t count = polygon.size() / 2;
  if (count < 3) return true;
  const Point origin{polygon[0], polygon[1]};
  double twice_fan_area = 0.0;
  for (std::size_t i = 1; i + 1 < count; ++i) {
    const Point point{polygon[2 * i] - origin.x, polygon[2 * i + 1] - origin.y};
    const Point next{polygon[2 * i + 2] - origin.x, polygon[2 * i + 3] - origin.y};
    twice_fan_area += std::fabs(point.x * next.y - point.y * next.x);
  }
  return twice_fan_area / 2.0 <= kNoAreaFraction * bbox[2] * bbox[3];
}

bool ReachesOutsideImage(const std::array<double, 4>& bbox, double image_width,
                         double image_height) {
  constexpr double kTolerance = 1.0;
  return bbox[0] < -kTolerance || bbox[1] < -kTolerance ||
         bbox[0] + bbox[2] > image_width + kTolerance ||
         bbox[1] + bbox[3] > image_height + kTolerance;
}

ClippedPolygon ClipToImage(const Outline& polygon, double image_width, double image_height) {
  std::vector<Point> points = DistinctVertices(polygon);
  const ImageSide sides[] = {
      {0, 0.0, false}, {0, image_width, true}, {1, 0.0, false}, {1, image_height, true}};
  for (const ImageSide& side : sides) {
    if (points.empty()) break;
    points = ClipBySide(points, side);
  }
  DropRepeatedVertices(points);
  if (points.size() < 3) return ClippedPolygon{};
  ClippedPolygon clipped{Flatten(points), {}};
  clipped.geometry = GeometryOfOutline(clipped.polygon);
  clipped.geometry.area = MaskArea(clipped.polygon);
  return clipped;
}

}  // namespace quorin::dataset
