#pragma once

#include <string>

namespace quorin::dataset {

// Replaces the file at `path` with `text` in one step: the text goes to a new
// file in the same folder, which is renamed over the target, so readers see
// the old file or the whole new one and a failed write leaves the old one.
// Throws std::runtime_error naming the path and the system's reason.
void ReplaceFileAtomically(const std::string& path, const std::string& text);

}  // namespace quorin::dataset
