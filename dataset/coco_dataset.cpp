#include "dataset/coco_dataset.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/file_replacement.h"
#include "core/local_time.h"
#include "core/ordered_work.h"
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
std::vector<std::string> CategoriesFirstSeen(const std::vector<FileContribution*>& files) {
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

// Everything that the texts are made of, read from the files.
struct DatasetInputs {
  DatasetStamp stamp;
  std::vector<FileOutcome> outcomes;
  std::vector<FileContribution*> usable;  // in input order
  std::vector<std::string> categories;
  CategoryIds category_ids;
  // The id of each usable file's first annotation.
  std::vector<std::size_t> first_annotation_ids;
  // The threads that read the files: as many as the system let start.
  std::size_t workers = 1;
};

void CheckPlacements(const std::vector<std::string>& files, const CocoDatasetOptions& options,
                     std::size_t outputs) {
  if (options.placements.empty()) return;
  if (options.placements.size() != files.size()) {
    throw std::invalid_argument("there must be one placement per file");
  }
  for (const FilePlacement& placement : options.placements) {
    if (placement.split >= outputs) throw std::invalid_argument("a placement names no output");
  }
}

// Marks every file whose file_name an earlier usable file has already.
void RefuseRepeatedImages(const std::vector<std::string>& files,
                          std::vector<FileOutcome>& outcomes) {
  std::map<std::string, std::size_t> first_with;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    FileOutcome& outcome = outcomes[i];
    if (!outcome.usable) continue;
    const auto [first, inserted] = first_with.emplace(outcome.contribution.file_name, i);
    if (inserted) continue;
    outcome.usable = false;
    outcome.reason = "its image \"" + outcome.contribution.file_name + "\" is that of " +
                     files[first->second] + " already";
  }
}

// Checks the image of every usable file in input order, on the calling
// thread: checks that call into an interpreter with one lock run fastest one
// after the other, while the workers read (measured: slower on 8 workers
// than on 1 when every worker waited for the lock in turn).
void CheckImages(const CocoDatasetOptions& options, std::vector<FileOutcome>& outcomes) {
  if (!options.check_image) return;
  for (FileOutcome& outcome : outcomes) {
    if (!outcome.usable) {
      if (!options.skip_bad) return;
      continue;
    }
    if (options.cancelled && options.cancelled()) throw BuildCancelled();
    const FileContribution& file = outcome.contribution;
    std::string reason = options.check_image(file.image_path, file.width, file.height);
    if (reason.empty()) continue;
    outcome.usable = false;
    outcome.reason = std::move(reason);
    if (!options.skip_bad) return;
  }
}

void AddUp(const FileContribution& file, const std::string& path, CocoDatasetReport& report) {
  for (const auto& [kind, count] : file.left_out) report.left_out[kind] += count;
  for (const auto& [label, count] : file.dropped) report.dropped[label] += count;
  for (const std::string& message : file.warnings) {
    report.warnings.push_back(DatasetWarning{path, message});
  }
}

// Reads every file; throws CocoDatasetInputError for the first bad one unless
// bad files are skipped. Fills the report but for the annotation counts.
void ReadInputs(const std::vector<std::string>& files, const CocoDatasetOptions& options,
                std::size_t outputs, DatasetInputs& inputs, CocoDatasetReport& report) {
  CheckPlacements(files, options, outputs);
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
  how.rules.ignore_unknown = options.ignore_unknown;
  how.rules.label_map = options.label_map.empty() ? nullptr : &options.label_map;
  how.rules.clip = options.clip;
  how.placements = options.placements.empty() ? nullptr : &options.placements;
  how.progress = options.progress;
  how.cancelled = options.cancelled;
  std::size_t workers_started = 0;
  inputs.outcomes = ReadFilesInParallel(files, how, workers_started);
  inputs.workers = workers_started;
  if (!options.placements.empty()) {
    CheckImages(options, inputs.outcomes);
    RefuseRepeatedImages(files, inputs.outcomes);
  }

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
    AddUp(outcome.contribution, files[i], report);
  }
  if (!options.pin_categories) inputs.categories = CategoriesFirstSeen(inputs.usable);
  report.images = inputs.usable.size();
  report.categories = inputs.categories.size();
}

CategoryCounts ZeroCounts(const std::vector<std::string>& categories) {
  CategoryCounts counts;
  for (const std::string& name : categories) counts.emplace_back(name, 0);
  return counts;
}

// The counts of the whole set and of each split.
void CountAnnotations(const DatasetInputs& inputs, const CategoryIds& category_ids,
                      std::size_t outputs, CocoDatasetReport& report) {
  report.per_category = ZeroCounts(inputs.categories);
  report.splits.assign(outputs, SplitCounts{0, 0, report.per_category});
  for (const FileContribution* file : inputs.usable) {
    SplitCounts& split = report.splits[file->split];
    ++split.images;
    split.annotations += file->shapes.size();
    report.annotations += file->shapes.size();
    for (const ShapeContribution& shape : file->shapes) {
      const auto position = static_cast<std::size_t>(category_ids.at(shape.label) - 1);
      ++split.per_category[position].second;
      ++report.per_category[position].second;
    }
  }
}

// The ids that the annotation entries take, and the counts of the report.
void NumberAnnotations(std::size_t outputs, DatasetInputs& inputs, CocoDatasetReport& report) {
  const std::vector<std::string>& categories = inputs.categories;
  for (std::size_t i = 0; i < categories.size(); ++i) {
    inputs.category_ids.emplace(categories[i], static_cast<int>(i + 1));
  }
  CountAnnotations(inputs, inputs.category_ids, outputs, report);
  std::size_t next_id = 1;
  for (const FileContribution* file : inputs.usable) {
    inputs.first_annotation_ids.push_back(next_id);
    next_id += file->shapes.size();
  }
}

void PrepareDataset(const std::vector<std::string>& files, const CocoDatasetOptions& options,
                    std::size_t outputs, DatasetInputs& inputs, CocoDatasetReport& report) {
  ReadInputs(files, options, outputs, inputs, report);
  NumberAnnotations(outputs, inputs, report);
}

// The files that the text is made from, which no output may replace.
std::vector<quorin::files::FileIdentity> IdentitiesOf(const std::vector<std::string>& files) {
  std::vector<quorin::files::FileIdentity> identities;
  identities.reserve(files.size());
  for (const std::string& file : files) {
    if (const auto identity = quorin::files::IdentityOf(file)) identities.push_back(*identity);
  }
  return identities;
}

// Annotation runs made ahead of the text, per worker.
constexpr std::size_t kRunsAheadPerWorker = 4;

using RunMakers = OrderedWork<std::string>;

// Up to `workers` threads that make the runs: fewer when the system refuses
// that many (a thread limit, too little memory for their stacks). A refused
// start makes no run that is kept: the runs depend on nothing but their file.
std::unique_ptr<RunMakers> StartRunMakers(std::size_t count, std::size_t workers,
                                          const RunMakers::Job& job) {
  for (;;) {
    try {
      return std::make_unique<RunMakers>(count, static_cast<unsigned>(workers),
                                         workers * kRunsAheadPerWorker, job);
    } catch (const std::system_error&) {
      if (workers <= 1) throw;
      workers /= 2;
    }
  }
}

// The text of one output, piece by piece, asking between pieces whether the
// build was cancelled. The workers make its files' annotation runs while the
// text is written, so that the writing is not left until they are all made.
void WriteOutput(const DatasetContent& content, const DatasetInputs& inputs,
                 const CocoDatasetOptions& options, const quorin::files::TextSink& write) {
  const std::unique_ptr<RunMakers> runs =
      StartRunMakers(content.files.size(), inputs.workers, [&](std::size_t i) {
        if (options.cancelled && options.cancelled()) throw BuildCancelled();
        return AnnotationRun(*content.files[i], content.image_ids[i],
                             content.first_annotation_ids[i], inputs.category_ids, options.indent);
      });
  const NextAnnotationRun next_run = [&runs] {
    std::string run;
    if (!runs->Next(run)) throw BuildCancelled();
    return run;
  };
  WriteDatasetText(content, inputs.stamp, options.indent, next_run, [&](const std::string& piece) {
    if (options.cancelled && options.cancelled()) throw BuildCancelled();
    write(piece);
  });
}

// The content of one output: its files, with the ids of the whole set.
DatasetContent ContentOf(const DatasetInputs& inputs, std::optional<std::size_t> split) {
  DatasetContent content;
  content.categories = inputs.categories;
  for (std::size_t i = 0; i < inputs.usable.size(); ++i) {
    if (split && inputs.usable[i]->split != *split) continue;
    content.files.push_back(inputs.usable[i]);
    content.image_ids.push_back(i + 1);
    content.first_annotation_ids.push_back(inputs.first_annotation_ids[i]);
  }
  return content;
}

}  // namespace
}  // namespace quorin::dataset

std::string BuildCocoDatasetText(const std::vector<std::string>& files,
                                 const CocoDatasetOptions& options, CocoDatasetReport& report) {
  using namespace quorin::dataset;
  DatasetInputs inputs;
  PrepareDataset(files, options, 1, inputs, report);
  std::string text;
  WriteOutput(ContentOf(inputs, std::nullopt), inputs, options,
              [&text](const std::string& piece) { text += piece; });
  return text;
}

CocoDatasetReport WriteCocoDataset(const std::vector<std::string>& files,
                                   const std::string& output_path,
                                   const CocoDatasetOptions& options) {
  using namespace quorin::dataset;
  CocoDatasetReport report;
  DatasetInputs inputs;
  PrepareDataset(files, options, 1, inputs, report);
  const DatasetContent content = ContentOf(inputs, std::nullopt);
  quorin::files::ReplaceFileContents(
      output_path,
      [&](const quorin::files::TextSink& write) { WriteOutput(content, inputs, options, write); },
      "Cannot write ", IdentitiesOf(files));
  return report;
}

CocoDatasetReport WriteCocoDatasetSplits(const std::vector<std::string>& files,
                                         const std::vector<std::string>& output_paths,
                                         const CocoDatasetOptions& options) {
  using namespace quorin::dataset;
  if (output_paths.empty()) throw std::invalid_argument("no output is given");
  CocoDatasetReport report;
  DatasetInputs inputs;
  PrepareDataset(files, options, output_paths.size(), inputs, report);
  std::vector<DatasetContent> contents;
  for (std::size_t split = 0; split < output_paths.size(); ++split) {
    contents.push_back(ContentOf(inputs, split));
  }
  std::vector<quorin::files::PendingReplacement> replacements;
  for (std::size_t split = 0; split < output_paths.size(); ++split) {
    replacements.push_back({output_paths[split], [&, split](const quorin::files::TextSink& write) {
                              WriteOutput(contents[split], inputs, options, write);
                            }});
  }
  quorin::files::ReplaceFilesTogether(replacements, "Cannot write ", IdentitiesOf(files));
  return report;
}
