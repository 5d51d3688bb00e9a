#pragma once

// Internal: grey-scale PNG images, 8 or 16 bits per pixel, compressed with zlib.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorin::core {

// The PNG file of a width x height grey image; `pixels` holds width * height
// values row by row, each below 2^bits (bits: 8 or 16).
std::string GreyPng(const std::vector<std::uint16_t>& pixels, std::size_t width, std::size_t height,
                    int bits);

}  // namespace quorin::core
