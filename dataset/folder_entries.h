#pragma once

// Internal: what the folder walk of the data set builder makes of one entry
// of a folder, known from the type that the folder listing gives where it can.

#include <string>
#include <string_view>

namespace quorin::dataset {

enum class FolderEntry { kFolder, kAnnotationFile, kOther };

// The entry `name` of a folder, at `path`, of the listing's type `type` (a
// DT_* value of <dirent.h>). A folder is walked; a *.xml regular file is an
// annotation file. Only an entry of unknown type or a link is looked at: a
// link counts as the file it reaches, but never as a folder, so that no link
// can make the walk go round.
FolderEntry KindOfEntry(const std::string& path, std::string_view name, unsigned char type);

}  // namespace quorin::dataset
