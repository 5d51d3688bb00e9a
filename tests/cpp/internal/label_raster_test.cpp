// Label images: outlines drawn by the pixel-centre even-odd rule, checked
// against a plain crossing count at every centre, and the PNG they go into.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/png_encoding.h"
#include "dataset/label_raster.h"

namespace {

using quorin::dataset::DrawOutline;
using quorin::dataset::LabelRaster;
using quorin::dataset::Outline;

// Whether (x, y) is inside by the even-odd rule: the edges that a ray to the
// right crosses, an edge counting when one end is below y and the other at or
// above it.
bool InsideByCount(const Outline& outline, double x, double y) {
  bool inside = false;
  const std::size_t count = outline.size() / 2;
  // The modulo joins the last vertex to the first, so an outline closes itself without repeating
  // its first point.
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t j = (i + 1) % count;
    const double x0 = outline[2 * i], y0 = outline[2 * i + 1];
    const double x1 = outline[2 * j], y1 = outline[2 * j + 1];
    // A vertex exactly at height y counts for an edge coming from below but not for one lying
    // above, so a path passing through it is crossed once. Horizontal edges are skipped here too,
    // which keeps the division below from dividing by zero.
    if ((y0 >= y) == (y1 >= y)) continue;
    const double crossing = x0 + (y - y0) * (x1 - x0) / (y1 - y0);
    // With >=, a centre on a span's left end is outside and one on its right end is inside: for
    // crossings at 0.5 and 2.5, x = 0.5 counts both and x = 2.5 counts one.
    if (crossing >= x) inside = !inside;
  }
  return inside;
}

LabelRaster Blank(std::size_t width, std::size_t height) {
  return LabelRaster{width, height, std::vector<std::uint16_t>(width * height, 0)};
}

TEST(DrawOutline, FillsThePixelsWhoseCentreIsInsideByTheEvenOddRule) {
  std::mt19937 random(7);
  // The range runs past the 33 by 29 raster on all four sides, so clipping is tried along with
  // filling.
  std::uniform_real_distribution<double> coordinate(-8.0, 40.0);
  for (int round = 0; round < 200; ++round) {
    Outline outline;
    const int vertices = 3 + round % 9;  // many of them cross themselves
    for (int k = 0; k < 2 * vertices; ++k) outline.push_back(coordinate(random));
    LabelRaster raster = Blank(33, 29);
    DrawOutline(raster, outline.data(), outline.size(), 5);
    for (std::size_t y = 0; y < raster.height; ++y) {
      for (std::size_t x = 0; x < raster.width; ++x) {
        const bool inside = InsideByCount(outline, x + 0.5, y + 0.5);
        ASSERT_EQ(raster.pixels[y * raster.width + x], inside ? 5 : 0)
            << "round " << round << " pixel " << x << "," << y;
      }
    }
  }
}

TEST(DrawOutline, ALaterShapePaintsOverAnEarlierOne) {
  LabelRaster raster = Blank(10, 4);
  const Outline left{0, 0, 6, 0, 6, 4, 0, 4};
  const Outline right{4, 0, 10, 0, 10, 4, 4, 4};
  DrawOutline(raster, left.data(), left.size(), 1);
  DrawOutline(raster, right.data(), right.size(), 2);
  // The shapes overlap in columns 4 and 5, whose centres 4.5 and 5.5 lie in both; the second drawn
  // wins there.
  const std::vector<std::uint16_t> row{1, 1, 1, 1, 2, 2, 2, 2, 2, 2};
  for (std::size_t y = 0; y < 4; ++y) {
    EXPECT_EQ(std::vector<std::uint16_t>(raster.pixels.begin() + y * 10,
                                         raster.pixels.begin() + y * 10 + 10),
              row);
  }
}

TEST(DrawOutline, ShapesOutsideTheImageOrWithoutAreaDrawNothing) {
  // The second shape shares rows 1 and 2 with the image, so it has to be clipped by column, not by
  // row alone.
  const std::vector<Outline> cases = {{-10, -10, -5, -10, -5, -5},  // left of and above the image
                                      {20, 1, 30, 1, 30, 3},        // right of it
                                      {1, 1, 5, 1, 9, 1},           // on one line
                                      {1.2, 1.2, 1.4, 1.2, 1.4, 1.4}};  // between pixel centres
  for (const Outline& outline : cases) {
    LabelRaster raster = Blank(8, 8);
    DrawOutline(raster, outline.data(), outline.size(), 1);
    EXPECT_EQ(raster.pixels, std::vector<std::uint16_t>(64, 0)) << outline[0];
  }
}

TEST(RasterCrossings, CountTheRowsOfEachEdgeWithinTheImage) {
  const Outline square{0, 0, 4, 0, 4, 4, 0, 4};
  // The two upright edges cross the centres of four rows each, giving 8; the level edges cross
  // none. A height of 2 leaves two rows each, giving 4.
  EXPECT_EQ(quorin::dataset::RasterCrossings(square, 100), 8u);
  EXPECT_EQ(quorin::dataset::RasterCrossings(square, 2), 4u);
}

TEST(RasterCost, IsTheCrossingsAndTheBoxWithinTheImage) {
  const Outline square{-2.5, 0, 4, 0, 4, 4, -2.5, 4};
  // The box from -2.5 to 4 is cut to four columns, yet the edge left of the image still counts
  // among the 8 crossings.
  EXPECT_EQ(quorin::dataset::RasterCost(square, 100, 100), 8u + 4u * 4u);
  EXPECT_EQ(quorin::dataset::RasterCost(square, 3, 2), 4u + 3u * 2u);
  const Outline outside{-9, -9, -5, -9, -5, -5};
  EXPECT_EQ(quorin::dataset::RasterCost(outside, 100, 100), 0u);
}

std::uint32_t BigEndianAt(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Without the cast, a byte of 0x80 or more could be sign-extended where char is signed and set
    // the higher bits of the value. The bytes 0, 0, 1, 44 give 300.
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

TEST(GreyPng, HoldsTheHeaderAndTheFilteredRows) {
  for (const int bits : {8, 16}) {
    // 300 fills both bytes of a 16-bit sample (1 and 44), so samples written in the wrong byte
    // order would show.
    const auto top = static_cast<std::uint16_t>(bits == 16 ? 300 : 255);
    const std::vector<std::uint16_t> pixels{0, 1, 2, top, 7, 0};
    const std::string png = quorin::core::GreyPng(pixels, 3, 2, bits);
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(BigEndianAt(png, 16), 3u);
    EXPECT_EQ(BigEndianAt(png, 20), 2u);
    EXPECT_EQ(png[24], static_cast<char>(bits));
    EXPECT_EQ(png[25], 0);  // grey
    // The signature takes 8 bytes and the IHDR chunk 25: length 4, type 4, data 13, CRC 4. IDAT
    // has to follow directly, and hold the whole zlib stream for the unpacking below.
    const std::size_t idat = 8 + 25;
    EXPECT_EQ(png.substr(idat + 4, 4), "IDAT");
    const std::uint32_t size = BigEndianAt(png, idat);
    // Two rows, each with a filter byte before its three samples: 8 bytes at 8 bits, 14 at 16
    // bits. If the data unpacked to more, uncompress would not return Z_OK.
    std::string rows(2 * (1 + 3 * static_cast<std::size_t>(bits / 8)), '\0');
    uLongf rows_size = rows.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &rows_size,
                         reinterpret_cast<const Bytef*>(png.data() + idat + 8), size),
              Z_OK);
    // Undo the "Up" filter and read the values back.
    const std::size_t row_bytes = rows.size() / 2 - 1;
    // PNG takes the row above the first one as zeros.
    std::vector<unsigned char> previous(row_bytes, 0);
    std::vector<std::uint16_t> read;
    for (std::size_t y = 0; y < 2; ++y) {
      EXPECT_EQ(rows[y * (row_bytes + 1)], 2);
      std::vector<unsigned char> current(row_bytes);
      for (std::size_t i = 0; i < row_bytes; ++i) {
        // The sum wraps modulo 256, as the filter's difference does: the last sample, 0 below 2,
        // is stored as 254, and 254 + 2 gives 0 again.
        current[i] = static_cast<unsigned char>(rows[y * (row_bytes + 1) + 1 + i] + previous[i]);
      }
      for (std::size_t x = 0; x < 3; ++x) {
        read.push_back(bits == 16
                           ? static_cast<std::uint16_t>(current[2 * x] << 8 | current[2 * x + 1])
                           : current[x]);
      }
      previous = current;
    }
    EXPECT_EQ(read, pixels);
    // The closing chunk has no data, so its type stands before just the 4 bytes of its CRC.
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  }
}

TEST(GreyPng, RefusesWhatItCannotHold) {
  // In turn: an empty image, two values for three pixels, and a depth of 4 bits.
  EXPECT_THROW(quorin::core::GreyPng({}, 0, 0, 8), std::invalid_argument);
  EXPECT_THROW(quorin::core::GreyPng({1, 2}, 3, 1, 8), std::invalid_argument);
  EXPECT_THROW(quorin::core::GreyPng({1}, 1, 1, 4), std::invalid_argument);
}

// What zlib's own gzip reader unpacks the file to; none where it refuses it.
std::optional<std::string> Gunzipped(const std::string& file, std::size_t size) {
  z_stream stream{};
  // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  // The spare byte gives empty contents a buffer too, and lets output one byte too long show up as
  // a wrong size.
  std::string out(size + 1, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
  stream.avail_in = static_cast<uInt>(file.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  const std::size_t written = stream.total_out;
  // At the end of the stream inflate has checked the trailer's CRC and length; no input left over
  // means that nothing follows the trailer.
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  out.resize(written);
  return out;
}

TEST(GzippedWithHead, UnpacksToTheHeadAndThenTheData) {
  std::mt19937 random(7);
  // Random bytes hardly compress, while the long runs below shrink to very little, so both
  // extremes of deflate are covered.
  std::string noise(200000, '\0');
  for (char& byte : noise) byte = static_cast<char>(random());
  const std::string runs = std::string(100000, '\0') + std::string(70000, '\x03');
  const std::string header(352, 'h');
  // The heads go from empty up to 65535 bytes, the most that the 16-bit length of a stored block
  // can state.
  for (const std::string& head :
       {std::string(), std::string("n+1"), header, std::string(65535, 'x')}) {
    for (const std::string& data : {std::string(), std::string("abc"), noise, runs}) {
      // The tail is made without knowing the head, yet the trailer's CRC and length must cover
      // both, or the unpacking refuses the file.
      const std::string file =
          quorin::core::GzippedWithHead(head, quorin::core::DeflatedTailOf(data));
      ASSERT_EQ(file.substr(0, 3), std::string("\x1f\x8b\x08", 3));
      EXPECT_EQ(Gunzipped(file, head.size() + data.size()), head + data)
          << head.size() << " + " << data.size();
    }
  }
  EXPECT_EQ(Gunzipped(quorin::core::Gzipped(runs), runs.size()), runs);
}

TEST(GzippedWithHead, RefusesAHeadLongerThanOneStoredBlock) {
  // One byte more than the longest head that the test above packs.
  EXPECT_THROW(
      quorin::core::GzippedWithHead(std::string(65536, 'x'), quorin::core::DeflatedTailOf("")),
      std::invalid_argument);
}

}  // namespace
