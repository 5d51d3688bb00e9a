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

// What drawing the shapes of one image may cost, in edge crossings visited
// and pixels painted: a fixed allowance and a number of paints per pixel.
// Many large shapes, or a comb of thin teeth, would otherwise take minutes.
constexpr std::size_t kRasterAllowance = 16'000'000;
constexpr std::size_t kPaintsPerPixel = 16;

// A width x height image of 16-bit values, row by row, 0 everywhere at first.
struct LabelRaster {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint16_t> pixels;
};

// The crossings that drawing `outline` into the raster visits: its edges'
// rows within the image.
std::size_t RasterCrossings(const Outline& outline, std::size_t height);

// At most what drawing `outline` costs: its crossings and the pixels of its
// box within the image, which bound those it paints.
std::size_t RasterCost(const Outline& outline, std::size_t width, std::size_t height);

// Sets every pixel inside `outline` to `value`, over what is there.
void DrawOutline(LabelRaster& raster, const double* outline, std::size_t size, std::uint16_t value);

}  // namespace quorin::dataset
