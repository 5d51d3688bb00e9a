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
  std::vector<FileOutcome> outcomes;
  std::vector<FileContribution*> usable;  // in input order
  DatasetContent content;
};

// Reads every file; throws CocoDatasetInputError for the first bad one unless
// bad files are skipped. Fills the report but for the annotation count.
void ReadInputs(const std::vector<std::string>& files, const CocoDatasetOptions& options,
                DatasetInputs& inputs, CocoDatasetReport& report) {
  inputs.stamp = StampOf(options.date_created);
  std::set<std::string> pinned;
  if (options.pin_categories) {
    inputs.content.categories = CheckedPinnedCategories(options.categories);
    pinned.insert(inputs.content.categories.begin(), inputs.content.categories.end());
  }

  ParallelReading how;
  how.workers = WorkerCount(options.workers);
  how.stop_at_first_unusable = !options.skip_bad;
  how.rules.pinned = options.pin_categories ? &pinned : nullptr;
  how.progress = options.progress;
  how.cancelled = options.cancelled;
  std::size_t workers_started = 0;
  inputs.outcomes = ReadFilesInParallel(files, how, workers_started);

  report = CocoDatasetReport{};
  report.files = files.size();
  report.workers = workers_started;
  for (std::size_t i = 0; i < inputs.outcomes.size(); ++i) {
    FileOutcome& outcome = inputs.outcomes[i];
    if (!outcome.usable) {
      if (!options.skip_bad) throw CocoDatasetInputError(files[i], outcome.reason);
      report.skipped.push_back(SkippedFile{files[i], outcome.reason});
      continue;
    }
    inputs.usable.push_back(&outcome.contribution);
    inputs.content.files.push_back(&outcome.contribution);
    for (const auto& [kind, count] : outcome.contribution.left_out) report.left_out[kind] += count;
  }
  if (!options.pin_categories) inputs.content.categories = CategoriesFirstSeen(inputs.content.files);
  report.images = inputs.content.files.size();
  report.categories = inputs.content.categories.size();
}

// The annotation entries of every file, made on the workers; a file's
// numbers are given up once its entries are text.
void MakeAnnotationRuns(const CocoDatasetOptions& options, DatasetInputs& inputs,
                        CocoDatasetReport& report) {
  CategoryIds category_ids;
  const std::vector<std::string>& categories = inputs.content.categories;
  for (std::size_t i = 0; i < categories.size(); ++i) {
    category_ids.emplace(categories[i], static_cast<int>(i + 1));
  }
  std::vector<std::size_t> first_ids;
  std::size_t next_id = 1;
  for (const FileContribution* file : inputs.usable) {
    first_ids.push_back(next_id);
    next_id += file->shapes.size();
  }
  report.annotations = next_id - 1;
  std::vector<std::string>& runs = inputs.content.annotation_runs;
  runs.assign(inputs.usable.size(), std::string());
  RunInParallel(
      inputs.usable.size(), WorkerCount(options.workers),
      [&](std::size_t i) {
        FileContribution& file = *inputs.usable[i];
        runs[i] = AnnotationRun(file, i + 1, first_ids[i], category_ids, options.indent);
        std::vector<double>().swap(file.numbers);
        std::vector<ShapeContribution>().swap(file.shapes);
      },
      nullptr, options.cancelled);
}

void PrepareDataset(const std::vector<std::string>& files, const CocoDatasetOptions& options,
                    DatasetInputs& inputs, CocoDatasetReport& report) {
  ReadInputs(files, options, inputs, report);
  MakeAnnotationRuns(options, inputs, report);
}

}  // namespace
}  // namespace quorin::dataset

std::string BuildCocoDatasetText(const std::vector<std::string>& files,
                                 const CocoDatasetOptions& options, CocoDatasetReport& report) {
  using namespace quorin::dataset;
  DatasetInputs inputs;
  PrepareDataset(files, options, inputs, report);
  std::string text;
  WriteDatasetText(inputs.content, inputs.stamp, options.indent,
                   [&text](const std::string& piece) { text += piece; });
  return text;
}

CocoDatasetReport WriteCocoDataset(const std::vector<std::string>& files,
                                   const std::string& output_path,
                                   const CocoDatasetOptions& options) {
  using namespace quorin::dataset;
  CocoDatasetReport report;
  DatasetInputs inputs;
  PrepareDataset(files, options, inputs, report);
  std::vector<quorin::files::FileIdentity> identities;
  identities.reserve(files.size());
  for (const std::string& file : files) {
    if (const auto identity = quorin::files::IdentityOf(file)) identities.push_back(*identity);
  }
  quorin::files::ReplaceFileContents(
      output_path,
      [&](const quorin::files::TextSink& write) {
        WriteDatasetText(inputs.content, inputs.stamp, options.indent,
                         [&](const std::string& piece) {
                           if (options.cancelled && options.cancelled()) throw BuildCancelled();
                           write(piece);
                         });
      },
      "Cannot write ", identities);
  return report;
}
