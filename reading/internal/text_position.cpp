#include "reading/internal/text_position.h"

#include <cstdint>

namespace quorin::reading {
namespace {

// The bytes that the parser's UTF-8 gives a code point.
std::size_t Utf8Width(std::uint32_t code) {
  if (code < 0x80) return 1;
  if (code < 0x800) return 2;
  if (code < 0x10000) return 3;
  return 4;
}

// The characters of a file one at a time: each with its width in the
// parser's text and whether it ends a line.
class CharacterReader {
 public:
  CharacterReader(const unsigned char* data, std::size_t size, pugi::xml_encoding encoding)
      : data_(data), size_(size), encoding_(encoding) {}

  bool Next(std::uint32_t& code, std::size_t& width) {
    if (at_ >= size_) return false;
    switch (encoding_) {
      case pugi::encoding_utf16_le:
      case pugi::encoding_utf16_be:
        return NextUtf16(code, width);
      case pugi::encoding_utf32_le:
      case pugi::encoding_utf32_be:
        if (size_ - at_ < 4) return false;
        code = Unit(4);
        width = Utf8Width(code);
        return true;
      case pugi::encoding_latin1:
        code = data_[at_++];
        width = Utf8Width(code);
        return true;
      default:
        // UTF-8 as it is: a character is a lead byte and its continuation
        // bytes, which count for the width but not as characters.
        code = data_[at_++];
        width = 1;
        while (at_ < size_ && (data_[at_] & 0xC0) == 0x80) {
          ++at_;
          ++width;
        }
        if (width == 3 && code == 0xEF && data_[at_ - 2] == 0xBB && data_[at_ - 1] == 0xBF) {
          code = 0xFEFF;
        }
        return true;
    }
  }

 private:
  bool NextUtf16(std::uint32_t& code, std::size_t& width) {
    if (size_ - at_ < 2) return false;
    code = Unit(2);
    if (code >= 0xD800 && code < 0xDC00 && size_ - at_ >= 2) {
      const std::uint32_t low = Unit(2);
      if (low >= 0xDC00 && low < 0xE000) {
        width = 4;
        return true;
      }
      at_ -= 2;
    }
    // A lone surrogate has no UTF-8 form; the parser's conversion drops it.
    width = code >= 0xD800 && code < 0xE000 ? 0 : Utf8Width(code);
    return true;
  }

  std::uint32_t Unit(std::size_t bytes) {
    const bool big_endian =
        encoding_ == pugi::encoding_utf16_be || encoding_ == pugi::encoding_utf32_be;
    std::uint32_t unit = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      const std::uint32_t byte = data_[at_ + (big_endian ? i : bytes - 1 - i)];
      unit = (unit << 8) | byte;
    }
    at_ += bytes;
    return unit;
  }

  const unsigned char* data_;
  std::size_t size_;
  pugi::xml_encoding encoding_;
  std::size_t at_ = 0;
};

}  // namespace

TextPosition PositionOfOffset(const char* data, std::size_t size, pugi::xml_encoding encoding,
                              std::ptrdiff_t offset) {
  CharacterReader characters(reinterpret_cast<const unsigned char*>(data), size, encoding);
  TextPosition position;
  if (offset <= 0) return position;
  std::size_t reached = 0;
  std::uint32_t code = 0;
  std::size_t width = 0;
  while (reached < static_cast<std::size_t>(offset) && characters.Next(code, width)) {
    reached += width;
    if (code == '\n') {
      ++position.line;
      position.column = 1;
    } else if (width > 0 && !(code == 0xFEFF && position.line == 1 && reached == width)) {
      // A byte-order mark at the start is no character of the first line.
      ++position.column;
    }
  }
  return position;
}

}  // namespace quorin::reading
