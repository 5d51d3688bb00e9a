#pragma once

// Internal: grey-scale PNG images, 8 or 16 bits per pixel, and gzip files,
// compressed with zlib.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorin::core {

// The PNG file of a width x height grey image; `pixels` holds width * height
// values row by row, each below 2^bits (bits: 8 or 16).
std::string GreyPng(const std::vector<std::uint16_t>& pixels, std::size_t width, std::size_t height,
                    int bits);

// `data` as a gzip file (what a .nii.gz image is).
std::string Gzipped(const std::string& data);

// The compressed body of a gzip file whose first bytes are only known later:
// the slow part, compressing `data`, done ahead (on a worker, say).
struct DeflatedTail {
  std::string deflated;  // raw deflate, ending in its final block
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};
DeflatedTail DeflatedTailOf(const std::string& data);

// The gzip file of `head` followed by the data of `tail`; `head`, at most
// 65535 bytes, goes in uncompressed. Gzipped(h + d) unpacks to the same.
std::string GzippedWithHead(const std::string& head, const DeflatedTail& tail);

}  // namespace quorin::core
