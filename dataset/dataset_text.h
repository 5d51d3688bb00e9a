#pragma once

// Internal: the data set's JSON text from the per-file contributions.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/file_replacement.h"
#include "dataset/file_contribution.h"

namespace quorin::dataset {

struct DatasetStamp {
  int year = 0;
  std::string date_created;  // YYYY-MM-DD
};

using CategoryIds = std::map<std::string, int>;

// The annotation entries of one file, numbered from `first_id`, as a run of
// elements of the "annotations" array (core::JsonTextWriter::ElementRun):
// the files' runs can be made on several threads at once.
std::string AnnotationRun(const FileContribution& file, std::size_t image_id, std::size_t first_id,
                          const CategoryIds& category_ids, int indent);

struct DatasetContent {
  // Only the files that go into the data set, in input order.
  std::vector<const FileContribution*> files;
  // The image id of each file and the id of its first annotation.
  std::vector<std::size_t> image_ids;
  std::vector<std::size_t> first_annotation_ids;
  std::vector<std::string> categories;
};

// The annotation run of the content's next file, in order.
using NextAnnotationRun = std::function<std::string()>;

// Writes the text piece by piece to `sink`, as nlohmann's dump of the whole
// document gives it with this indent (negative: compact). The annotation runs
// are asked for once the categories are written, one file after the other.
void WriteDatasetText(const DatasetContent& content, const DatasetStamp& stamp, int indent,
                      const NextAnnotationRun& next_run, const files::TextSink& sink);

}  // namespace quorin::dataset
