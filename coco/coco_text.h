#pragma once

// Internal: the COCO file's text, made straight from the annotation file
// without the JSON tree that BuildCOCODocument gives native callers.

#include <string>

namespace quorin::coco {

// The fixed texts of the "info" object.
inline constexpr const char* kDescription =
    "Copyright (c) Tamsorel. All rights reserved. Quorin XML in COCO format";
inline constexpr const char* kContributor = "Tamsorel";
inline constexpr const char* kVersion = "1.0";

// Loads the file as LoadXml does (the path on standard output, the same load
// failures) and gives exactly the text of
// BuildCOCODocument(document).dump(4, ' ', false, strict): the same bytes,
// CategoryIdTable filled the same way, the same lines on the standard error
// stream for unreadable numbers, the same exceptions in the same order (a
// text that is not UTF-8 fails only once all the rest has been read, as in
// the dump of a finished document).
std::string COCOFileText(const std::string& xml_path);

}  // namespace quorin::coco
