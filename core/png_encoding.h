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

}  // namespace quorin::core
