#pragma once

// Internal: the data set's JSON text from the per-file contributions.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "dataset/file_reading.h"

namespace quorin::dataset {

struct DatasetStamp {
  int year = 0;
  std::string date_created;  // YYYY-MM-DD
};

struct DatasetContent {
  // Only the files that go into the data set, in input order.
  std::vector<const FileContribution*> files;
  std::vector<std::string> categories;
};

// The members of an annotation entry after "category_id", and the entry's
// closing brace, as they stand in the data set's text at this indent; the
// text starts with the separator that follows "category_id"'s value.
std::string AnnotationTail(const ShapeEntry& shape, int indent);

// Every label name of the files, in the order first seen.
std::vector<std::string> CategoriesFirstSeen(const std::vector<const FileContribution*>& files);

// Receives the text piece by piece, a few hundred kilobytes at a time.
using TextSink = std::function<void(const std::string& piece)>;

// The text is what nlohmann's dump of the whole document gives with this
// indent (the indent that the shapes were serialised with), written piece by
// piece so that only one entry is ever built as a JSON value at a time.
// Returns the number of annotations.
std::size_t WriteDatasetText(const DatasetContent& content, const DatasetStamp& stamp, int indent,
                             const TextSink& sink);

}  // namespace quorin::dataset
