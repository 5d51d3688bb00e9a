#pragma once

// Internal: the data set's JSON text from the per-file contributions.

#include <cstddef>
#include <string>
#include <vector>

#include "core/file_replacement.h"
#include "dataset/file_contribution.h"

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

// Writes the text piece by piece to `sink`, as nlohmann's dump of the whole
// document gives it with this indent (negative: compact); only one value is
// ever made at a time. Returns the number of annotations.
std::size_t WriteDatasetText(const DatasetContent& content, const DatasetStamp& stamp, int indent,
                             const files::TextSink& sink);

}  // namespace quorin::dataset
