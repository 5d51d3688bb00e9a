#include "dataset/coco_dataset.h"

#include <algorithm>
#include <set>
#include <thread>

#include "core/file_replacement.h"
#include "core/local_time.h"
#include "dataset/dataset_text.h"
#include "dataset/parallel_reading.h"

namespace quorin::dataset {
namespace {

unsigned WorkerCount(unsigned requested) {
  if (requested > 0) return requested;
  return std::max(1u, std::thread::hardware_concurrency());
}

bool IsIsoDate(const std::string& date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (date[i] < '0' || date[i] > '9') return false;
  }
  return true;
}

DatasetStamp StampOf(const std::string& requested) {
  DatasetStamp stamp;
  if (requested.empty()) {
    stamp.date_created = core::FormattedTime(core::LocalTimeNow(), "%Y-%m-%d");
  } else if (IsIsoDate(requested)) {
    stamp.date_created = requested;
  } else {
    throw std::invalid_argument("date_created \"" + requested + "\" is not a YYYY-MM-DD date");
  }
  stamp.year = std::stoi(stamp.date_created.substr(0, 4));
  return stamp;
}

// Every label name of the files, in the order first seen.
std::vector<std::string> CategoriesFirstSeen(const std::vector<const FileContribution*>& files) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const FileContribution* file : files) {
    for (const std::string& name : file->label_names) {
      if (seen.insert(name).second) names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> CheckedPinnedCategories(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (name.empty()) throw std::invalid_argument("a category name is empty");
    if (!seen.insert(name).second) {
      throw std::invalid_argument("the category \"" + name + "\" is named twice");
    }
  }
  return names;
}

}  // namespace
}  // namespace quorin::dataset

CocoDatasetInputError::CocoDatasetInputError(const std::string& path, const std::string& reason)
    : std::runtime_error(path + ": " + reason), path_(path), reason_(reason) {}

namespace quorin::dataset {
namespace {

// Everything that the text is made of, read from the files.
struct DatasetInputs {
  DatasetStamp stamp;
  std::vector<std::string> categories;
  std::vector<FileOutcome> outcomes;
  DatasetContent content;
};

// Reads every file; throws CocoDatasetInputError for the first bad one unless
// bad files are skipped. Fills the report but for the annotation count.
void ReadInputs(const std::vector<std::string>& files, const CocoDatasetOptions& options,
                DatasetInputs& inputs, CocoDatasetReport& report) {
  inputs.stamp = StampOf(options.date_created);
  std::set<std::string> pinned;
  if (options.pin_categories) {
    inputs.categories = CheckedPinnedCategories(options.categories);
    pinned.insert(inputs.categories.begin(), inputs.categories.end());
  }

  ParallelReading how;
  how.workers = WorkerCount(options.workers);
  how.stop_at_first_unusable = !options.skip_bad;
  how.rules.pinned = options.pin_categories ? &pinned : nullptr;
  how.progress = options.progress;
  inputs.outcomes = ReadFilesInParallel(files, how);

  report = CocoDatasetReport{};
  report.files = files.size();
  for (std::size_t i = 0; i < inputs.outcomes.size(); ++i) {
    const FileOutcome& outcome = inputs.outcomes[i];
    if (!outcome.usable) {
      if (!options.skip_bad) throw CocoDatasetInputError(files[i], outcome.reason);
      report.skipped.push_back(SkippedFile{files[i], outcome.reason});
      continue;
    }
    inputs.content.files.push_back(&outcome.contribution);
    for (const auto& [kind, count] : outcome.contribution.left_out) report.left_out[kind] += count;
  }
  if (!options.pin_categories) inputs.categories = CategoriesFirstSeen(inputs.content.files);
  inputs.content.categories = inputs.categories;
  report.images = inputs.content.files.size();
  report.categories = inputs.content.categories.size();
}

}  // namespace
}  // namespace quorin::dataset

std::string BuildCocoDatasetText(const std::vector<std::string>& files,
                                 const CocoDatasetOptions& options, CocoDatasetReport& report) {
  using namespace quorin::dataset;
  DatasetInputs inputs;
  ReadInputs(files, options, inputs, report);
  std::string text;
  report.annotations = WriteDatasetText(inputs.content, inputs.stamp, options.indent,
                                        [&text](const std::string& piece) { text += piece; });
  return text;
}

CocoDatasetReport WriteCocoDataset(const std::vector<std::string>& files,
                                   const std::string& output_path,
                                   const CocoDatasetOptions& options) {
  using namespace quorin::dataset;
  CocoDatasetReport report;
  DatasetInputs inputs;
  ReadInputs(files, options, inputs, report);
  quorin::files::ReplaceFileContents(
      output_path,
      [&](const quorin::files::TextSink& write) {
        report.annotations = WriteDatasetText(inputs.content, inputs.stamp, options.indent, write);
      },
      "Cannot write ");
  return report;
}
