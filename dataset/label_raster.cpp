/*
 * Fills closed polygons into a label image by scan line, and estimates the cost of a fill without
 * painting. Both go through the same edge list, in which every edge already carries the rows it
 * crosses, clipped to the image, so the count and the drawing visit the same crossings. The
 * drawing keeps a set of active edges row by row, sorts where they cross the row's centre line and
 * paints between pairs of crossings.
 */
#include "dataset/label_raster.h"

#include <algorithm>
#include <cmath>

namespace quorin::dataset {
namespace {

struct Edge {
  double x0, y0, x1, y1;
  std::ptrdiff_t first_row, last_row;  // the rows whose centres it crosses
};

// The rows r whose centre r + 0.5 lies in (low, high], within [0, height).
std::pair<std::ptrdiff_t, std::ptrdiff_t> RowsCrossed(double low, double high, std::size_t height) {
  const double rows = static_cast<double>(height);
  // A centre on `low` stays out and one on `high` counts: 1.5 to 3.5 gives rows 2 and 3. Two edges
  // that meet on a centre line are thus not both counted when the outline passes straight through.
  const double first = std::max(0.0, std::floor(low - 0.5) + 1.0);
  const double last = std::min(rows - 1.0, std::floor(high - 0.5));
  // Clamping is done in doubles so that the casts below stay in range; the empty range fails the
  // caller's first <= last.
  if (!(first <= last)) return {0, -1};
  return {static_cast<std::ptrdiff_t>(first), static_cast<std::ptrdiff_t>(last)};
}

std::vector<Edge> EdgesOf(const double* outline, std::size_t size, std::size_t height) {
  std::vector<Edge> edges;
  const std::size_t count = size / 2;
  edges.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t j = (i + 1) % count;
    const double x0 = outline[2 * i], y0 = outline[2 * i + 1];
    const double x1 = outline[2 * j], y1 = outline[2 * j + 1];
    // A level edge crosses no centre line, and would divide by zero in DrawOutline's
    // interpolation.
    if (y0 == y1) continue;
    const auto [first, last] = RowsCrossed(std::min(y0, y1), std::max(y0, y1), height);
    if (first <= last) edges.push_back(Edge{x0, y0, x1, y1, first, last});
  }
  return edges;
}

// The pixels whose centre x + 0.5 lies in (from, to].
void FillRun(std::uint16_t* row, std::size_t width, double from, double to, std::uint16_t value) {
  const double first = std::max(0.0, std::floor(from - 0.5) + 1.0);
  const double last = std::min(static_cast<double>(width) - 1.0, std::floor(to - 0.5));
  if (!(first <= last)) return;
  std::fill(row + static_cast<std::size_t>(first), row + static_cast<std::size_t>(last) + 1, value);
}

}  // namespace

std::size_t RasterCrossings(const Outline& outline, std::size_t height) {
  std::size_t crossings = 0;
  for (const Edge& edge : EdgesOf(outline.data(), outline.size(), height)) {
    // Both rows are inclusive: rows 2 to 3 are two crossings.
    crossings += static_cast<std::size_t>(edge.last_row - edge.first_row + 1);
  }
  return crossings;
}

std::size_t RasterCost(const Outline& outline, std::size_t width, std::size_t height) {
  if (outline.size() < 2) return 0;
  double left = outline[0], right = outline[0], top = outline[1], bottom = outline[1];
  for (std::size_t i = 0; i + 1 < outline.size(); i += 2) {
    left = std::min(left, outline[i]);
    right = std::max(right, outline[i]);
    top = std::min(top, outline[i + 1]);
    bottom = std::max(bottom, outline[i + 1]);
  }
  const auto span = [](double low, double high, std::size_t size) {
    const double from = std::max(0.0, std::floor(low));
    const double to = std::min(static_cast<double>(size), std::ceil(high));
    return to > from ? static_cast<std::size_t>(to - from) : std::size_t{0};
  };
  // A rectangle from (2, 1) to (5, 3) well inside the image costs 4 crossings plus 3 * 2 pixels,
  // 10 in all.
  return RasterCrossings(outline, height) + span(left, right, width) * span(top, bottom, height);
}

// A sweep down the rows with the edges that cross each: edges start in the
// order of their first row and leave after their last.
void DrawOutline(LabelRaster& raster, const double* outline, std::size_t size,
                 std::uint16_t value) {
  std::vector<Edge> edges = EdgesOf(outline, size, raster.height);
  if (edges.empty()) return;
  std::sort(edges.begin(), edges.end(),
            [](const Edge& a, const Edge& b) { return a.first_row < b.first_row; });
  // These point into `edges`, which must not be sorted or resized from here on.
  std::vector<const Edge*> active;
  std::vector<double> crossings;
  std::size_t next = 0;
  std::ptrdiff_t row = edges.front().first_row;
  while (next < edges.size() || !active.empty()) {
    if (active.empty()) row = std::max(row, edges[next].first_row);
    while (next < edges.size() && edges[next].first_row <= row) active.push_back(&edges[next++]);
    const double centre = static_cast<double>(row) + 0.5;
    crossings.clear();
    for (const Edge* edge : active) {
      crossings.push_back(edge->x0 +
                          (centre - edge->y0) * (edge->x1 - edge->x0) / (edge->y1 - edge->y0));
    }
    std::sort(crossings.begin(), crossings.end());
    std::uint16_t* pixels = raster.pixels.data() + static_cast<std::size_t>(row) * raster.width;
    // Crossings 1, 4, 6, 9 paint 1 to 4 and 6 to 9, leaving the gap unpainted.
    for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
      FillRun(pixels, raster.width, crossings[k], crossings[k + 1], value);
    }
    // Edges leave before the row advances; one kept longer would be extrapolated past its end.
    active.erase(std::remove_if(active.begin(), active.end(),
                                [row](const Edge* edge) { return edge->last_row <= row; }),
                 active.end());
    ++row;
  }
}

}  // namespace quorin::dataset
