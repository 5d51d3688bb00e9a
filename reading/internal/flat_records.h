#pragma once

// Internal: records laid out flat, for callers that turn them into objects of
// their own (the Python module, the data set's shapes) and need no
// AnnotationRecord maps. A kind's records are its values one record after the
// other, each record one value per key of the kind, in the keys' ascending
// byte order (the order of AnnotationRecord). A value is a slice of text that
// the document holds, or that the records' own store holds (joined point
// lists), so the records are valid while both live.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::reading {

struct AnnotationKind;

// data == nullptr: the record has no such key (a mask_id outside a Mask).
// `ascii`: every byte is below 0x80, so the text is the same in any
// ASCII-compatible encoding; it is found where the text is taken, so that
// callers need not look again.
struct TextSlice {
  const char* data = nullptr;
  std::size_t size = 0;
  bool ascii = true;
};

bool IsAscii(const char* text, std::size_t size);

// A slice of a zero-terminated text.
inline TextSlice SliceOf(const char* text) {
  const std::size_t size = std::char_traits<char>::length(text);
  return {text, size, IsAscii(text, size)};
}

struct FlatKindRecords {
  const AnnotationKind* kind = nullptr;
  // The kind's keys in ascending byte order; never empty.
  const std::vector<const char*>* keys = nullptr;
  std::vector<TextSlice> values;

  std::size_t Count() const { return values.size() / keys->size(); }
  const TextSlice* Record(std::size_t record) const { return &values[record * keys->size()]; }
};

// Copies of texts at addresses that stay put while more are added.
class TextStore {
 public:
  TextSlice Copy(std::string_view text);
  // Drops every copy.
  void Clear();

 private:
  static constexpr std::size_t kChunkSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

// How many records a kind gave whose records were not kept.
struct KindCount {
  const AnnotationKind* kind = nullptr;
  std::size_t count = 0;
};

struct FlatAnnotations {
  TextStore texts;
  std::vector<FlatKindRecords> kinds;
  std::vector<KindCount> counted;
};

}  // namespace quorin::reading
