#pragma once

// Internal: outlines drawn into a label image. A pixel belongs to a shape
// when its centre (x + 0.5, y + 0.5) is inside the outline by the even-odd
// rule, the rule by which the data set measures areas: a scan line through
// the centres crosses the edges, and the pixels between the first and the
// second crossing, the third and the fourth, ... are inside. An edge counts
// for a scan line when one end is below it and the other at or above it; a
// centre on a crossing is inside on the left edge of a run, outside on its
// right.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dataset/polygon_geometry.h"

namespace quorin::dataset {

// The most edge crossings that drawing one shape may visit: more would take
// seconds (a comb of thin teeth over a large image).
constexpr std::size_t kMostRasterCrossings = 64'000'000;

// A width x height image of 16-bit values, row by row, 0 everywhere at first.
struct LabelRaster {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint16_t> pixels;
};

// The crossings that drawing `outline` into the raster visits: its edges'
// rows within the image.
std::size_t RasterCrossings(const Outline& outline, std::size_t height);

// Sets every pixel inside `outline` to `value`, over what is there.
void DrawOutline(LabelRaster& raster, const double* outline, std::size_t size, std::uint16_t value);

}  // namespace quorin::dataset
