#pragma once

// Internal: the data set's JSON text from the per-file contributions.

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

// Every label name of the files, in the order first seen.
std::vector<std::string> CategoriesFirstSeen(const std::vector<const FileContribution*>& files);

// The text is what nlohmann's dump of the whole document gives with this
// indent, written piece by piece so that only one entry is ever built as a
// JSON value at a time.
std::string DatasetText(const DatasetContent& content, const DatasetStamp& stamp, int indent,
                        std::size_t& annotation_count);

}  // namespace quorin::dataset
