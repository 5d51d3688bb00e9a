/*
 * Packs copied texts end to end into heap chunks that never move, so each slice stays valid until
 * Clear or the store's destruction.
 */
#include "reading/internal/flat_records.h"

#include <cstdint>
#include <cstring>

namespace quorin::reading {

bool IsAscii(const char* text, std::size_t size) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + sizeof(bits) <= size; i += sizeof(bits)) {
    std::uint64_t word;
    std::memcpy(&word, text + i, sizeof(word));
    bits |= word;
  }
  // A leftover byte lands in the lowest byte of `bits`, which the mask also tests.
  for (; i < size; ++i) bits |= static_cast<unsigned char>(text[i]);
  return (bits & kHighBits) == 0;
}

void TextStore::Clear() {
  chunks_.clear();
  free_ = nullptr;
  // With nothing left, the next non-empty Copy takes a chunk before `free_` is used.
  left_ = 0;
}

TextSlice TextStore::Copy(std::string_view text) {
  // Not null, which would mean a missing key.
  if (text.empty()) return {"", 0, true};
  const bool ascii = IsAscii(text.data(), text.size());
  if (text.size() > left_) {
    // Above 16384 bytes; a shorter text that does not fit abandons at most 16383 bytes of the old
    // chunk.
    if (text.size() > kChunkSize / 4) {
      // A long text takes a chunk of its own; the current one stays open.
      chunks_.push_back(std::unique_ptr<char[]>(new char[text.size()]));
      std::memcpy(chunks_.back().get(), text.data(), text.size());
      return {chunks_.back().get(), text.size(), ascii};
    }
    chunks_.push_back(std::unique_ptr<char[]>(new char[kChunkSize]));
    free_ = chunks_.back().get();
    left_ = kChunkSize;
  }
  std::memcpy(free_, text.data(), text.size());
  const TextSlice copy{free_, text.size(), ascii};
  free_ += text.size();
  left_ -= text.size();
  return copy;
}

}  // namespace quorin::reading
