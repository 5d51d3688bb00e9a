#pragma once

// Internal: how the library's own path forms load a file.

#include <string>

#include <pugixml.hpp>

namespace quorin::reading {

// LoadXml's contract (the path on standard output, the same failures and
// messages), but each element's first character data is kept in the element
// itself rather than in a child node of its own. Annotation files are mostly
// short texts in small elements, so this halves the number of nodes: less
// memory and a faster parse and walk. Readers must therefore take texts
// through xml_node::text(), which finds them in either layout. Documents that
// callers hand to the document forms keep LoadXml's layout.
pugi::xml_document LoadForReading(const std::string& path);

}  // namespace quorin::reading
