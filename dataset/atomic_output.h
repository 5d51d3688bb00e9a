#pragma once

#include <functional>
#include <string>

namespace quorin::dataset {

using TextProducer = std::function<void(const std::function<void(const std::string&)>& write)>;

// Replaces the file at `path` with the text that `produce` writes, piece by
// piece, in one step: the text goes to a new file in the same folder, which
// is renamed over the target, so readers see the old file or the whole new
// one, and a failed write (or an exception from `produce`) leaves the old one.
// Throws std::runtime_error naming the path and the system's reason.
void ReplaceFileAtomically(const std::string& path, const TextProducer& produce);

}  // namespace quorin::dataset
