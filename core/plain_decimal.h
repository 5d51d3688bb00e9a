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

  // larger - smaller, exactly, at the places of the one with more; none kept
  // where either keeps none, or where the difference is negative or needs
  // more digits than a plain decimal holds.
  static constexpr PlainDecimal Difference(PlainDecimal larger, PlainDecimal smaller) {
    if (!larger.Kept() || !smaller.Kept()) return PlainDecimal();
    const int places = larger.Places() > smaller.Places() ? larger.Places() : smaller.Places();
    std::uint64_t larger_digits = 0;
    std::uint64_t smaller_digits = 0;
    if (!AtPlaces(larger, places, larger_digits) || !AtPlaces(smaller, places, smaller_digits)) {
      return PlainDecimal();
    }
    // Both below 10^15, so that their signed difference cannot overflow.
    const std::int64_t difference =
        Signed(larger.Negative(), larger_digits) - Signed(smaller.Negative(), smaller_digits);
    if (difference < 0 || static_cast<std::uint64_t>(difference) >= kDigitLimit) {
      return PlainDecimal();
    }
    return Of(false, static_cast<std::uint64_t>(difference), places);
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

  // The number's digits at `places` (no fewer than its own), while they stay
  // below kDigitLimit.
  static constexpr bool AtPlaces(PlainDecimal number, int places, std::uint64_t& digits) {
    digits = number.Digits();
    for (int place = number.Places(); place < places; ++place) {
      if (digits >= kDigitLimit / 10) return false;
      digits *= 10;
    }
    return true;
  }

  static constexpr std::int64_t Signed(bool negative, std::uint64_t digits) {
    return negative ? -static_cast<std::int64_t>(digits) : static_cast<std::int64_t>(digits);
  }

  std::uint64_t bits_ = 0;
};

}  // namespace quorin::core
