#include "reading/internal/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <locale.h>

#include "reading/annotation_reading.h"

namespace quorin::reading {
namespace {

// strtod follows the C library's current locale, which the host program may
// change (a comma-decimal locale would read "1.5" as 1); numbers in annotation
// files always use the "C" conventions.
locale_t ClassicNumberLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

enum class TokenReading { kNumber, kNotANumber, kOutOfRange, kNotFinite };

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Most coordinates are plain decimals such as -1234.56. When the whole token
// is one, with at most 15 digits, its digits and its power of ten are both
// exact doubles, so one division gives the correctly rounded value: the very
// double that strtod returns. Anything else is left to strtod. `kept`, when
// given, receives the digits of a text that is one.
bool ReadPlainDecimal(const char* begin, const char* end, double& value,
                      core::PlainDecimal* kept = nullptr) {
  const char* p = begin;
  const bool negative = p != end && *p == '-';
  if (p != end && (*p == '-' || *p == '+')) {
    ++p;
  }
  std::uint64_t digits = 0;
  int count = 0;
  int fraction = 0;
  const char* const integer_start = p;
  for (; p != end && *p >= '0' && *p <= '9'; ++p, ++count) {
    digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  if (p == integer_start) {
    return false;
  }
  if (p != end && *p == '.') {
    ++p;
    const char* const fraction_start = p;
    for (; p != end && *p >= '0' && *p <= '9'; ++p, ++count) {
      digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    fraction = static_cast<int>(p - fraction_start);
    if (fraction == 0) {
      return false;
    }
  }
  if (p != end || count > 15) {
    return false;
  }
  value = static_cast<double>(digits) / kExactPowersOfTen[fraction];
  if (negative) {
    value = -value;
  }
  if (kept != nullptr) {
    *kept = core::PlainDecimal::Of(negative, digits, fraction);
  }
  return true;
}

// strtod from `begin` in the "C" conventions; `stop` is where it stopped.
TokenReading ReadWithStrtod(const char* begin, const char*& stop, double& value) {
  char* end = nullptr;
  const int saved_errno = errno;
  errno = 0;
  value = strtod_l(begin, &end, ClassicNumberLocale());
  const int conversion_errno = errno;
  errno = saved_errno;
  stop = end;
  if (end == begin) {
    return TokenReading::kNotANumber;
  }
  if (conversion_errno == ERANGE) {
    return TokenReading::kOutOfRange;
  }
  return TokenReading::kNumber;
}

// Reads the token that starts at `begin` and ends at `end` (a comma or the
// terminating zero of the text) the way std::stod reads it on its own: leading
// white space skipped, the longest numeric prefix taken, anything after it
// ignored, and a range error for values that overflow or underflow a double.
// strtod cannot run past the comma, which no number contains.
TokenReading ReadLenientToken(const char* begin, const char* end, double& value) {
  if (ReadPlainDecimal(begin, end, value)) {
    return TokenReading::kNumber;
  }
  const char* stop = nullptr;
  return ReadWithStrtod(begin, stop, value);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsHexadecimalPrefix(const char* begin, const char* end) {
  if (begin != end && (*begin == '+' || *begin == '-')) {
    ++begin;
  }
  return end - begin >= 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X');
}

// The whole token, but for blanks around it, must be one finite decimal
// number: strtod must stop exactly at its end, and the hexadecimal forms,
// infinities and NaNs that strtod also reads are refused.
TokenReading ReadStrictToken(const char* begin, const char* end, double& value) {
  if (ReadPlainDecimal(begin, end, value)) {
    return TokenReading::kNumber;
  }
  while (begin != end && IsBlank(*begin)) ++begin;
  while (end != begin && IsBlank(end[-1])) --end;
  if (begin == end || IsHexadecimalPrefix(begin, end)) {
    return TokenReading::kNotANumber;
  }
  const char* stop = nullptr;
  const TokenReading reading = ReadWithStrtod(begin, stop, value);
  if (reading == TokenReading::kNotANumber || stop != end) {
    return TokenReading::kNotANumber;
  }
  if (reading == TokenReading::kNumber && !std::isfinite(value)) {
    return TokenReading::kNotFinite;
  }
  return reading;
}

// Splits as a stream line reader with ',' as delimiter does: a trailing comma
// starts no further token and the empty text has no token at all. A visitor
// that returns false stops the split.
template <typename Visit>
bool ForEachCommaToken(const std::string& text, Visit visit) {
  const char* const data = text.c_str();
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type comma = text.find(',', start);
    if (comma == std::string::npos) {
      comma = text.size();
    }
    if (!visit(data + start, data + comma)) {
      return false;
    }
    start = comma + 1;
  }
  return true;
}

// ReadStrictToken for a token that need not be followed by a comma or a
// terminating zero: what only strtod reads is read from a terminated copy,
// where strtod stops exactly where it would in the text (a token that it
// reads to its end is followed there by blanks, a comma or the end, none of
// which a number takes).
TokenReading ReadStrictSliceToken(const char* begin, const char* end, double& value,
                                  std::string& copy) {
  if (ReadPlainDecimal(begin, end, value)) {
    return TokenReading::kNumber;
  }
  copy.assign(begin, end);
  return ReadStrictToken(copy.c_str(), copy.c_str() + copy.size(), value);
}

// ForEachCommaToken over `size` bytes, which need no terminating zero.
template <typename Visit>
bool ForEachCommaTokenOf(const char* data, std::size_t size, Visit visit) {
  const char* const end = data + size;
  const char* start = data;
  while (start < end) {
    const void* const found = std::memchr(start, ',', static_cast<std::size_t>(end - start));
    const char* const comma = found == nullptr ? end : static_cast<const char*>(found);
    if (!visit(start, comma)) {
      return false;
    }
    start = comma + 1;
  }
  return true;
}

const char* ProblemText(TokenReading reading) {
  switch (reading) {
    case TokenReading::kOutOfRange:
      return " is out of range";
    case TokenReading::kNotFinite:
      return " is not a finite number";
    default:
      return " is not a number";
  }
}

}  // namespace

void AppendParsedPoints(const std::string& text, std::vector<double>& values,
                        UnreadableTokens unreadable) {
  const bool reported = unreadable == UnreadableTokens::kReported;
  ForEachCommaToken(text, [&values, reported](const char* begin, const char* end) {
    double value = 0.0;
    switch (ReadLenientToken(begin, end, value)) {
      case TokenReading::kNumber:
      case TokenReading::kNotFinite:
        values.push_back(value);
        break;
      case TokenReading::kNotANumber:
        if (reported) std::cerr << "Invalid argument: invalid stod argument" << std::endl;
        break;
      case TokenReading::kOutOfRange:
        if (reported) std::cerr << "Out of range: stod argument out of range" << std::endl;
        break;
    }
    return true;
  });
}

bool ReadStrictNumbers(const std::string& text, std::vector<double>& values, std::string& problem) {
  values.clear();
  return ForEachCommaToken(text, [&](const char* begin, const char* end) {
    double value = 0.0;
    const TokenReading reading = ReadStrictToken(begin, end, value);
    if (reading != TokenReading::kNumber) {
      problem = "\"" + std::string(begin, end) + "\"" + ProblemText(reading);
      return false;
    }
    values.push_back(value);
    return true;
  });
}

bool ReadStrictNumbers(const char* text, std::size_t size, std::vector<double>& values,
                       std::string& problem) {
  values.clear();
  std::string copy;
  return ForEachCommaTokenOf(text, size, [&](const char* begin, const char* end) {
    double value = 0.0;
    const TokenReading reading = ReadStrictSliceToken(begin, end, value, copy);
    if (reading != TokenReading::kNumber) {
      problem = "\"" + std::string(begin, end) + "\"" + ProblemText(reading);
      return false;
    }
    values.push_back(value);
    return true;
  });
}

bool ReadStrictNumbers(const char* text, std::size_t size, std::vector<double>& values,
                       std::vector<core::PlainDecimal>& digits, std::string& problem) {
  values.clear();
  digits.clear();
  std::string copy;
  return ForEachCommaTokenOf(text, size, [&](const char* begin, const char* end) {
    double value = 0.0;
    core::PlainDecimal kept;
    if (!ReadPlainDecimal(begin, end, value, &kept)) {
      const TokenReading reading = ReadStrictSliceToken(begin, end, value, copy);
      if (reading != TokenReading::kNumber) {
        problem = "\"" + std::string(begin, end) + "\"" + ProblemText(reading);
        return false;
      }
    }
    values.push_back(value);
    digits.push_back(kept);
    return true;
  });
}

}  // namespace quorin::reading

std::vector<double> ParsePoints(const std::string& text) {
  std::vector<double> values;
  quorin::reading::AppendParsedPoints(text, values);
  return values;
}
