#include <cerrno>
#include <cstdint>
#include <clocale>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <locale.h>
#include <sys/stat.h>

#include "reading/annotation_reading.h"
#include "reading/internal/document_loading.h"
#include "reading/internal/numbers.h"

namespace {

// strtod follows the C library's current locale, which the host program may
// change (a comma-decimal locale would read "1.5" as 1); numbers in annotation
// files always use the "C" conventions.
locale_t ClassicNumberLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

enum class TokenReading { kNumber, kNotANumber, kOutOfRange };

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Most coordinates are plain decimals such as -1234.56. When the whole token
// is one, with at most 15 digits, its digits and its power of ten are both
// exact doubles, so one division gives the correctly rounded value: the very
// double that strtod returns. Anything else is left to strtod.
bool ReadPlainDecimal(const char* begin, const char* end, double& value) {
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
  return true;
}

// Reads the token that starts at `begin` and ends at `end` (a comma or the
// terminating zero of the text) the way std::stod reads it on its own: leading
// white space skipped, the longest numeric prefix taken, anything after it
// ignored, and a range error for values that overflow or underflow a double.
// strtod cannot run past the comma, which no number contains.
TokenReading ReadNumberToken(const char* begin, const char* end, double& value) {
  if (ReadPlainDecimal(begin, end, value)) {
    return TokenReading::kNumber;
  }
  char* stop = nullptr;
  const int saved_errno = errno;
  errno = 0;
  value = strtod_l(begin, &stop, ClassicNumberLocale());
  const int conversion_errno = errno;
  errno = saved_errno;
  if (stop == begin) {
    return TokenReading::kNotANumber;
  }
  if (conversion_errno == ERANGE) {
    return TokenReading::kOutOfRange;
  }
  return TokenReading::kNumber;
}

// Splits as a stream line reader with ',' as delimiter does: a trailing comma
// starts no further token and the empty text has no token at all.
template <typename Visit>
void ForEachCommaToken(const std::string& text, Visit visit) {
  const char* const data = text.c_str();
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type comma = text.find(',', start);
    if (comma == std::string::npos) {
      comma = text.size();
    }
    visit(data + start, data + comma);
    start = comma + 1;
  }
}

// A directory opens like a file here, and the parser then asks for as much
// memory as the file system claims the directory's size to be (2^63 - 1
// bytes on ext4): the outcome would depend on the file system, and under a
// sanitizer the request alone aborts the process. A directory is an
// unreadable file instead.
bool IsDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

[[noreturn]] void ThrowLoadFailure(const pugi::xml_parse_result& result) {
  throw std::runtime_error(std::string("Failed to load xml file: ") + result.description());
}

pugi::xml_document LoadWithOptions(const std::string& path, unsigned int options) {
  std::cout << path;
  // The file system would see only the part before a NUL: another file.
  if (path.find('\0') != std::string::npos) {
    pugi::xml_parse_result not_found;
    not_found.status = pugi::status_file_not_found;
    ThrowLoadFailure(not_found);
  }
  if (IsDirectory(path)) {
    pugi::xml_parse_result unreadable;
    unreadable.status = pugi::status_io_error;
    ThrowLoadFailure(unreadable);
  }
  pugi::xml_document document;
  const pugi::xml_parse_result result =
      document.load_file(path.c_str(), options, pugi::encoding_auto);
  if (!result) {
    ThrowLoadFailure(result);
  }
  return document;
}

}  // namespace

namespace quorin::reading {

pugi::xml_document LoadForReading(const std::string& path) {
  return LoadWithOptions(path, pugi::parse_default | pugi::parse_embed_pcdata);
}

}  // namespace quorin::reading

pugi::xml_document LoadXml(const std::string& path) {
  return LoadWithOptions(path, pugi::parse_default);
}

std::string Join(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string joined;
  for (const std::string& piece : pieces) {
    if (!joined.empty()) {
      joined += separator;
    }
    joined += piece;
  }
  return joined;
}

namespace quorin::reading {

void AppendParsedPoints(const std::string& text, std::vector<double>& values) {
  ForEachCommaToken(text, [&values](const char* begin, const char* end) {
    double value = 0.0;
    switch (ReadNumberToken(begin, end, value)) {
      case TokenReading::kNumber:
        values.push_back(value);
        break;
      case TokenReading::kNotANumber:
        std::cerr << "Invalid argument: invalid stod argument" << std::endl;
        break;
      case TokenReading::kOutOfRange:
        std::cerr << "Out of range: stod argument out of range" << std::endl;
        break;
    }
  });
}

}  // namespace quorin::reading

std::vector<double> ParsePoints(const std::string& text) {
  std::vector<double> values;
  quorin::reading::AppendParsedPoints(text, values);
  return values;
}

std::string ParseLabelOnAnnotation(const pugi::xml_node& element) {
  return element.attribute("Label").value();
}
