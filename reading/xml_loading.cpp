#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <locale.h>
#include <sys/stat.h>

#include "reading/annotation_reading.h"
#include "reading/document_loading.h"

namespace {

// strtod follows the C library's current locale, which the host program may
// change (a comma-decimal locale would read "1.5" as 1); numbers in annotation
// files always use the "C" conventions.
locale_t ClassicNumberLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

enum class TokenReading { kNumber, kNotANumber, kOutOfRange };

// Reads the token the way std::stod does: leading white space skipped, the
// longest numeric prefix taken, anything after it ignored, and a range error
// for values that overflow or underflow a double.
TokenReading ReadNumberToken(const std::string& token, double& value) {
  const char* begin = token.c_str();
  char* end = nullptr;
  const int saved_errno = errno;
  errno = 0;
  value = strtod_l(begin, &end, ClassicNumberLocale());
  const int conversion_errno = errno;
  errno = saved_errno;
  if (end == begin) {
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
  std::string::size_type start = 0;
  while (start < text.size()) {
    const std::string::size_type comma = text.find(',', start);
    if (comma == std::string::npos) {
      visit(text.substr(start));
      return;
    }
    visit(text.substr(start, comma - start));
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

std::vector<double> ParsePoints(const std::string& text) {
  std::vector<double> values;
  ForEachCommaToken(text, [&values](const std::string& token) {
    double value = 0.0;
    switch (ReadNumberToken(token, value)) {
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
  return values;
}

std::string ParseLabelOnAnnotation(const pugi::xml_node& element) {
  return element.attribute("Label").value();
}
