#include "core/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace quorin::core {
namespace {

using nlohmann::ordered_json;

constexpr std::size_t kPieceSize = 1 << 18;

bool NeedsNoEscape(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') return false;
  }
  return true;
}

// nlohmann's dump writes a finite double with this function of its own, into
// a buffer of 64 characters, and lays its digits out with format_buffer;
// their signatures and their text are those of the library's version 3.
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3, "the number text follows nlohmann json 3");

// Room for any number's text: the library writes a double into 64
// characters.
constexpr std::size_t kNumberRoom = 64;

// Where the library's layout goes from fixed to exponent form: below 1e-4
// and from 1e15 on, as dump lays it out.
constexpr int kFixedFromExponent = -4;
constexpr int kFixedUpToExponent = std::numeric_limits<double>::digits10;

// `length` digits at the start of `buffer` (of 64 characters) stand for
// digits * 10^exponent; laid out as dump lays out its own digits. Not
// inlined: with the lengths of one caller in view, GCC's checks of the
// layout's memset warn of sizes that no call can have.
[[gnu::noinline]] char* LaidOutDigits(char* buffer, int length, int exponent) {
  return nlohmann::detail::dtoa_impl::format_buffer(buffer, length, exponent, kFixedFromExponent,
                                                    kFixedUpToExponent);
}

// Room that WriteDecimal needs after `at`: it writes in whole pieces of 16
// characters, past the end that it returns.
constexpr std::size_t kDecimalRoom = 40;
static_assert(kDecimalRoom + 1 <= kNumberRoom, "a sign and a decimal fit in a number's room");

// digits * 10^-places (digits > 0, below 10^15, places up to 15) at `at`, as
// dump lays it out: in the fixed form ("12.5", "100.0", "0.0012") where the
// value is at least 10^-4, which the whole part then being below 10^15 is
// all that form asks; in the exponent form otherwise. Returns the end of the
// text; what stands after it, within kDecimalRoom, is overwritten.
char* WriteDecimal(char* at, std::uint64_t digits, int places) {
  // 15 digits, or their exponent form of at most 22 characters.
  char text[32] = {};
  const int length = static_cast<int>(std::to_chars(text, text + 16, digits).ptr - text);
  const int whole_length = length - places;  // of the digits before the point
  if (whole_length > 0) {
    // The digits with a point after the whole part ("100.0" for no places).
    std::memcpy(at, text, 16);
    at[whole_length] = '.';
    if (places == 0) {
      at[whole_length + 1] = '0';
      return at + whole_length + 2;
    }
    std::memcpy(at + whole_length + 1, text + whole_length, 16);
    return at + length + 1;
  }
  if (whole_length > kFixedFromExponent) {
    // "0.", the zeros after the point, the digits.
    std::memcpy(at, "0.000", 5);
    std::memcpy(at + 2 - whole_length, text, 16);
    return at + 2 - whole_length + length;
  }
  char* const end = LaidOutDigits(text, length, -places);
  return std::copy(text, end, at);
}

// Drops the trailing zeros of digits * 10^-places, while there are places.
void DropTrailingZeros(std::uint64_t& digits, int& places) {
  if (places >= 8 && digits % 100000000 == 0) {
    digits /= 100000000;
    places -= 8;
  }
  if (places >= 4 && digits % 10000 == 0) {
    digits /= 10000;
    places -= 4;
  }
  if (places >= 2 && digits % 100 == 0) {
    digits /= 100;
    places -= 2;
  }
  if (places >= 1 && digits % 10 == 0) {
    digits /= 10;
    places -= 1;
  }
}

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
// The fast path takes k / 10^d only while k stays below this: then a
// double's spacing times 10^d is below 2^-9, so k is the one integer whose
// quotient can round to the double, and the product's rounding cannot move it.
constexpr double kExactDecimalLimit = 8796093022208.0;  // 2^43

// The integer k nearest to `scaled` when `scaled` (below kExactDecimalLimit)
// is within 2^-8 of it, and k / 10^decimals is `magnitude`; nullopt else.
// Rounded half up, in place of a call of nearbyint: the two differ only
// where the fraction is within 2^-10 of a half, which the test turns away
// either way.
std::optional<std::uint64_t> ExactWhole(double magnitude, double scaled, int decimals) {
  const double whole = static_cast<double>(static_cast<std::uint64_t>(scaled + 0.5));
  if (std::fabs(scaled - whole) > 0x1p-8) return std::nullopt;
  if (whole / kPowersOfTen[decimals] != magnitude) return std::nullopt;
  return static_cast<std::uint64_t>(whole);
}

// Most decimals of an annotation file's numbers, computed ones included (a
// circle's vertices, areas rounded to the millionth), are at most this
// many: tried first.
constexpr int kCommonDecimals = 6;

// Most numbers of an annotation file are a few decimals that the double
// holds as the nearest to k / 10^d. The fewest decimals d for which the
// correctly rounded quotient of k and 10^d (both exact doubles) is the value
// give the shortest text; nullptr where no such d is small enough. A value
// with such a k at fewer than kCommonDecimals has one at kCommonDecimals
// too, k with zeros after it (within the limit, the product's error stays
// below 2^-9 and the quotient is the same rational's), so that one try
// there, trailing zeros dropped, finds the fewest decimals of most values.
char* WriteExactDecimal(char* at, double magnitude) {
  int decimals = 0;
  const double common = magnitude * kPowersOfTen[kCommonDecimals];
  if (common < kExactDecimalLimit) {
    if (const std::optional<std::uint64_t> whole = ExactWhole(magnitude, common, kCommonDecimals)) {
      std::uint64_t digits = *whole;
      decimals = kCommonDecimals;
      DropTrailingZeros(digits, decimals);
      return WriteDecimal(at, digits, decimals);
    }
    decimals = kCommonDecimals + 1;
  }
  for (; decimals < static_cast<int>(std::size(kPowersOfTen)); ++decimals) {
    const double scaled = magnitude * kPowersOfTen[decimals];
    if (!(scaled < kExactDecimalLimit)) return nullptr;
    if (const std::optional<std::uint64_t> whole = ExactWhole(magnitude, scaled, decimals)) {
      return WriteDecimal(at, *whole, decimals);
    }
  }
  return nullptr;
}

// The shortest digits that read back to the value (to_chars without a
// precision gives them), laid out as dump lays out its own.
char* WriteShortestDigits(char* at, double magnitude) {
  char scientific[64];
  const std::to_chars_result end = std::to_chars(scientific, scientific + sizeof scientific,
                                                 magnitude, std::chars_format::scientific);
  // d[.ddd]e±XX
  char buffer[64];
  int length = 0;
  const char* c = scientific;
  for (; *c != 'e'; ++c) {
    if (*c != '.') buffer[length++] = *c;
  }
  int exponent = 0;
  std::from_chars(c[1] == '+' ? c + 2 : c + 1, end.ptr, exponent);
  char* const text_end = LaidOutDigits(buffer, length, exponent - (length - 1));
  return std::copy(buffer, text_end, at);
}

char* WriteLibraryDouble(char* at, double value) {
  return nlohmann::detail::to_chars(at, at + kNumberRoom, value);
}

char* WriteShortestDouble(char* at, double value) {
  if (value == 0.0) return WriteLibraryDouble(at, value);  // "0.0", "-0.0"
  if (std::signbit(value)) *at++ = '-';
  const double magnitude = std::fabs(value);
  char* const end = WriteExactDecimal(at, magnitude);
  return end != nullptr ? end : WriteShortestDigits(at, magnitude);
}

constexpr double kPlainPowersOfTen[PlainDecimal::kMostPlaces + 1] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The kept digits when the value is theirs: the digits and their power of
// ten are exact doubles, so their quotient is the correctly rounded value,
// and their significant digits are the value's shortest (plain_decimal.h).
// nullptr for any other value: one that was computed, scaled or clipped.
char* WriteDigitsAsRead(char* at, double value, PlainDecimal as_read) {
  if (!as_read.Kept() || std::signbit(value) != as_read.Negative()) return nullptr;
  std::uint64_t digits = as_read.Digits();
  int places = as_read.Places();
  if (static_cast<double>(digits) / kPlainPowersOfTen[places] != std::fabs(value)) return nullptr;
  if (digits == 0) return WriteLibraryDouble(at, value);  // "0.0", "-0.0"
  DropTrailingZeros(digits, places);
  if (as_read.Negative()) *at++ = '-';
  return WriteDecimal(at, digits, places);
}

char* WriteDouble(char* at, double value, NumberText style) {
  if (!std::isfinite(value)) return std::copy_n("null", 4, at);
  if (style == NumberText::kShortest) return WriteShortestDouble(at, value);
  return WriteLibraryDouble(at, value);
}

void AppendDouble(std::string& text, double value, NumberText style) {
  char buffer[kNumberRoom];
  text.append(buffer, WriteDouble(buffer, value, style));
}

}  // namespace

void RequireEncodable(const std::string& value) {
  if (!NeedsNoEscape(value)) {
    ordered_json(value).dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  }
}

JsonTextWriter::JsonTextWriter(int indent, std::size_t reserve, NumberText numbers)
    : indent_(indent), numbers_(numbers) {
  out_.reserve(reserve);
}

JsonTextWriter::JsonTextWriter(int indent, files::TextSink sink, NumberText numbers)
    : indent_(indent), numbers_(numbers), sink_(std::move(sink)) {
  out_.reserve(kPieceSize + kPieceSize / 4);
}

JsonTextWriter JsonTextWriter::ElementRun(int indent, std::size_t levels, std::size_t reserve,
                                          NumberText numbers) {
  JsonTextWriter run(indent, reserve, numbers);
  run.StartElementRun(levels);
  return run;
}

void JsonTextWriter::StartElementRun(std::size_t levels) {
  levels_.assign(levels, Level{false});
  after_key_ = false;
}

// A run's first element starts with the comma that follows an earlier one;
// as the array's first element it goes without.
void JsonTextWriter::AppendElementRun(const std::string& run) {
  if (run.empty()) return;
  Level& level = levels_.back();
  out_.append(run, level.empty ? 1 : 0, std::string::npos);
  level.empty = false;
  FlushIfLarge();
}

void JsonTextWriter::EndElementText(std::size_t begin) {
  if (out_.size() == begin) return;
  Level& level = levels_.back();
  if (level.empty) out_.erase(begin, 1);
  level.empty = false;
  FlushIfLarge();
}

void JsonTextWriter::NewLine(std::size_t depth) {
  if (indent_ < 0) return;
  const std::size_t length = 2 + depth * static_cast<std::size_t>(indent_);
  if (separated_line_.size() < length) separated_line_.resize(length, ' ');
  out_.append(separated_line_, 1, length - 1);
}

// The comma after an element and the next element's line, in one piece.
void JsonTextWriter::SeparatedLine(std::size_t depth) {
  if (indent_ < 0) {
    out_ += ',';
    return;
  }
  const std::size_t length = 2 + depth * static_cast<std::size_t>(indent_);
  if (separated_line_.size() < length) separated_line_.resize(length, ' ');
  out_.append(separated_line_, 0, length);
}

// A value starts its container's next element: a comma after the first, and
// in the pretty form its own line. The value of a member follows its key.
void JsonTextWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.empty) {
    NewLine(levels_.size());
  } else {
    SeparatedLine(levels_.size());
  }
  level.empty = false;
}

void JsonTextWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  levels_.push_back(Level{});
}

void JsonTextWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  levels_.push_back(Level{});
}

// A container closes on a line of its own; an empty one right after it
// opens: "{}", "[]".
void JsonTextWriter::Close(char bracket) {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) NewLine(levels_.size());
  out_ += bracket;
  FlushIfLarge();
}

void JsonTextWriter::EndObject() { Close('}'); }

void JsonTextWriter::EndArray() { Close(']'); }

void JsonTextWriter::Key(const char* key) {
  BeforeValue();
  AppendString(std::string_view(key));
  out_ += indent_ >= 0 ? ": " : ":";
  after_key_ = true;
}

// Text that needs no escape is copied; anything else goes through the JSON
// library. Text that is not UTF-8 is remembered, not thrown, so that the
// text fails where the dump of the whole document would.
void JsonTextWriter::AppendString(std::string_view value) {
  if (NeedsNoEscape(value)) {
    out_ += '"';
    out_ += value;
    out_ += '"';
    return;
  }
  try {
    out_ += ordered_json(std::string(value))
                .dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const ordered_json::type_error&) {
    if (!first_encoding_error_) first_encoding_error_ = std::current_exception();
  }
}

void JsonTextWriter::String(const std::string& value) {
  BeforeValue();
  AppendString(value);
}

void JsonTextWriter::Number(double value) {
  BeforeValue();
  AppendDouble(out_, value, numbers_);
}

void JsonTextWriter::Integer(std::int64_t value) {
  BeforeValue();
  AppendInteger(out_, value);
}

void AppendInteger(std::string& text, std::int64_t value) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, end.ptr);
}

void AppendNumber(std::string& text, double value) {
  AppendDouble(text, value, NumberText::kShortest);
}

void JsonTextWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonTextWriter::Numbers(const double* begin, const double* end) {
  Numbers(begin, end, nullptr);
}

void JsonTextWriter::Numbers(const double* begin, const double* end, const PlainDecimal* as_read) {
  BeforeValue();
  BareNumbers(levels_.size(), begin, end, as_read);
  FlushIfLarge();
}

void JsonTextWriter::BareNumber(double value) { AppendDouble(out_, value, numbers_); }

// The numbers go through a buffer on the stack, which is appended to the
// text when it is nearly full: one append for many numbers rather than one
// for each number and each separator.
void JsonTextWriter::BareNumbers(std::size_t depth, const double* begin, const double* end,
                                 const PlainDecimal* as_read) {
  if (begin == end) {
    out_ += "[]";
    return;
  }
  out_ += '[';
  NewLine(depth + 1);
  // What SeparatedLine(depth + 1) writes; NewLine has made the line that long.
  const std::string_view separator =
      indent_ < 0 ? std::string_view(",")
                  : std::string_view(separated_line_.data(),
                                     2 + (depth + 1) * static_cast<std::size_t>(indent_));
  char buffer[4096];
  // A separator of a deep or wide indent goes straight into the text.
  const bool separator_in_buffer = separator.size() <= sizeof buffer / 2;
  const std::size_t room = kNumberRoom + (separator_in_buffer ? separator.size() : 0);
  const bool from_digits = as_read != nullptr && numbers_ == NumberText::kShortest;
  char* at = buffer;
  for (const double* value = begin; value != end; ++value) {
    if (static_cast<std::size_t>(buffer + sizeof buffer - at) < room) {
      out_.append(buffer, at);
      at = buffer;
    }
    if (value != begin) {
      if (separator_in_buffer) {
        at = std::copy(separator.begin(), separator.end(), at);
      } else {
        out_.append(buffer, at);
        at = buffer;
        out_ += separator;
      }
    }
    char* const written =
        from_digits ? WriteDigitsAsRead(at, *value, as_read[value - begin]) : nullptr;
    at = written != nullptr ? written : WriteDouble(at, *value, numbers_);
  }
  out_.append(buffer, at);
  NewLine(depth);
  out_ += ']';
}

void JsonTextWriter::FlushIfLarge() {
  if (sink_ && out_.size() >= kPieceSize) {
    sink_(out_);
    out_.clear();
  }
}

std::string JsonTextWriter::Finish() {
  if (first_encoding_error_) std::rethrow_exception(first_encoding_error_);
  if (!sink_) return std::move(out_);
  if (!out_.empty()) sink_(out_);
  out_.clear();
  return std::string();
}

}  // namespace quorin::core
