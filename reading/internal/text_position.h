#pragma once

// Internal: where in a file the parser stopped, as an editor shows it. The
// parser reports an offset into its own text of the document: the file's
// bytes for UTF-8, the UTF-8 it made from them for the other encodings.

#include <cstddef>

#include <pugixml.hpp>

namespace quorin::reading {

struct TextPosition {
  std::size_t line = 1;    // from 1; a line ends at "\n"
  std::size_t column = 1;  // from 1, in characters
};

// The position of the parser's offset `offset` in `data`, the `size` bytes of
// a file that the parser read as `encoding`, in one pass. An offset beyond
// the data gives the position just after it.
TextPosition PositionOfOffset(const char* data, std::size_t size, pugi::xml_encoding encoding,
                              std::ptrdiff_t offset);

}  // namespace quorin::reading
