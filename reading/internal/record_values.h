#pragma once

// Internal: a record's value by key, for callers that take a missing key as
// the empty text.

#include <string>

#include "reading/annotation_records.h"

namespace quorin::reading {

inline std::string ValueOr(const AnnotationRecord& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? std::string() : found->second;
}

}  // namespace quorin::reading
