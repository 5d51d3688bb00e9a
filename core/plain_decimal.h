#pragma once

// Internal: a number's digits as its file wrote them, kept beside the double
// read from them, so that the JSON text writer can write them again instead
// of finding them from the double. Only the text of a plain decimal is kept:
// an optional sign, digits, and optionally a point and more digits, with at
// most 15 digits in all (leading zeros counted). Such a text is read to the
// double nearest its value, and every double of that range (zero, or from
// 1e-15 to below 1e15) keeps 15 significant digits: no other text of at most
// 15 digits reads back to it, so the text's significant digits are the
// fewest that do.

#include <cstdint>

namespace quorin::core {

class PlainDecimal {
 public:
  // What a plain decimal holds: digits below kDigitLimit, and at most
  // kMostPlaces of them after the point.
  static constexpr std::uint64_t kDigitLimit = 1000000000000000;  // 10^15
  static constexpr int kMostPlaces = 15;

  // None kept: the number is written from its double.
  PlainDecimal() = default;

  // `digits` (below kDigitLimit) * 10^-places, places from 0 to kMostPlaces.
  static constexpr PlainDecimal Of(bool negative, std::uint64_t digits, int places) {
    return PlainDecimal(kKept | (negative ? kNegative : 0) |
                        (static_cast<std::uint64_t>(places) << kPlacesShift) | digits);
  }

  constexpr bool Kept() const { return (bits_ & kKept) != 0; }
  constexpr bool Negative() const { return (bits_ & kNegative) != 0; }
  constexpr std::uint64_t Digits() const { return bits_ & kDigitMask; }
  constexpr int Places() const { return static_cast<int>((bits_ >> kPlacesShift) & 0xFu); }

 private:
  static constexpr std::uint64_t kKept = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kNegative = std::uint64_t{1} << 62;
  static constexpr int kPlacesShift = 50;
  static constexpr std::uint64_t kDigitMask = (std::uint64_t{1} << kPlacesShift) - 1;
  static_assert(kDigitLimit <= kDigitMask, "the digits fit below the places");

  explicit constexpr PlainDecimal(std::uint64_t bits) : bits_(bits) {}

  std::uint64_t bits_ = 0;
};

}  // namespace quorin::core
