#include "reading/internal/flat_records.h"

#include <cstring>

namespace quorin::reading {

TextSlice TextStore::Copy(std::string_view text) {
  if (text.empty()) return {"", 0};
  if (text.size() > left_) {
    if (text.size() > kChunkSize / 4) {
      // A long text takes a chunk of its own; the current one stays open.
      chunks_.push_back(std::unique_ptr<char[]>(new char[text.size()]));
      std::memcpy(chunks_.back().get(), text.data(), text.size());
      return {chunks_.back().get(), text.size()};
    }
    chunks_.push_back(std::unique_ptr<char[]>(new char[kChunkSize]));
    free_ = chunks_.back().get();
    left_ = kChunkSize;
  }
  std::memcpy(free_, text.data(), text.size());
  const TextSlice copy{free_, text.size()};
  free_ += text.size();
  left_ -= text.size();
  return copy;
}

}  // namespace quorin::reading
