#include "dataset/coco_dataset.h"
#include "core/memory_release.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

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

// More threads than this only cost memory; a deeper indent only bytes.
constexpr unsigned kMostWorkers = 1024;
constexpr int kDeepestIndent = 16;

void CheckOptionBounds(const CocoDatasetOptions& options) {
  if (options.workers > kMostWorkers) {
    throw std::invalid_argument("workers must be at most " + std::to_string(kMostWorkers));
  }
  if (options.indent > kDeepestIndent) {
    throw std::invalid_argument("indent must be at most " + std::to_string(kDeepestIndent));
  }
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

namespace {

std::string FileMessage(const std::string& path, const std::string& reason, std::size_t line,
                        std::size_t column) {
  if (line == 0) return path + ": " + reason;
  return path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + reason;
}

}  // namespace

CocoDatasetInputError::CocoDatasetInputError(const std::string& path, const std::string& reason,
                                             std::size_t line, std::size_t column)
    : std::runtime_error(FileMessage(path, reason, line, column)),
      path_(path),
      reason_(reason),
      line_(line),
      column_(column) {}

namespace quorin::dataset {
namespace {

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

// The messages are copied, not moved: the copies are made while the workers
// read on, and the report, freed in one piece once the build is done, then
// goes back to this thread's allocator, which is cheaper than to the
// workers' (measured: 1.9 against 2.8 ms for 22,000 warnings).
// An empty colour marks a category whose label lists disagree on it.
void NoteColors(const FileContribution& file, std::map<std::string, std::string>& colors) {
  for (const auto& [category, color] : file.label_colors) {
    const auto [known, added] = colors.emplace(category, color);
    if (!added && known->second != color) known->second.clear();
  }
}

void AddUp(const FileContribution& file, const std::string& path, CocoDatasetReport& report) {
  for (const auto& [kind, count] : file.left_out) report.left_out[kind] += count;
  for (const auto& [label, count] : file.dropped) report.dropped[label] += count;
  for (const std::string& message : file.warnings) {
    report.warnings.push_back(DatasetWarning{path, message});
  }
}

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The build, one file after the other in input order on the calling thread,
// while the workers read the files ahead: each file is found usable or bad,
// numbered, counted and its annotations written into its output at once.
// What is kept of the files is small: their image records, the categories
// and the report.
class StreamedBuild {
 public:
  StreamedBuild(const std::vector<std::string>& files, const CocoDatasetOptions& options,
                std::size_t outputs)
      : files_(files), options_(options) {
    CheckOptionBounds(options);
    CheckPlacements(files, options, outputs);
    stamp_ = StampOf(options.date_created);
    if (options.pin_categories) {
      for (const std::string& name : CheckedPinnedCategories(options.categories)) {
        AddCategory(name);
      }
      pinned_.insert(categories_.begin(), categories_.end());
    }
    report_.files = files.size();
    report_.splits.assign(outputs, SplitCounts{0, 0, report_.per_category});
  }

  // Reads every file and writes the text of output i to sinks[i]; throws
  // CocoDatasetInputError for the first bad file unless bad files are
  // skipped.
  void Run(const std::vector<files::TextSink>& sinks) {
    std::vector<DatasetTextWriter> writers;
    writers.reserve(sinks.size());
    for (const files::TextSink& sink : sinks) {
      writers.emplace_back(stamp_, options_.indent, [this, &sink](const std::string& piece) {
        ThrowIfCancelled();
        sink(piece);
      });
    }
    ParallelReading how;
    how.workers = WorkerCount(options_.workers);
    how.rules.pinned = options_.pin_categories ? &pinned_ : nullptr;
    how.rules.ignore_unknown = options_.ignore_unknown;
    how.rules.label_map = options_.label_map.empty() ? nullptr : &options_.label_map;
    how.rules.clip = options_.clip;
    how.placements = options_.placements.empty() ? nullptr : &options_.placements;
    how.indent = options_.indent;
    how.keep_shapes = static_cast<bool>(options_.check_image);
    how.cancelled = options_.cancelled;
    how.memory_budget = options_.memory_budget;
    FilesReadAhead reading(files_, how);
    report_.workers = reading.workers();
    last_progress_ = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < files_.size(); ++i) {
      // A file that takes long to read holds up neither the progress nor,
      // through it, a look for Ctrl-C.
      Take(i, reading.Next(kProgressInterval, [this, i] { ReportProgress(i); }), writers);
      if (std::chrono::steady_clock::now() - last_progress_ >= kProgressInterval) {
        ReportProgress(i + 1);
      }
    }
    if (options_.progress) options_.progress(files_.size(), files_.size());
    if (options_.images_finished) {
      ThrowIfCancelled();
      options_.images_finished();
    }
    for (std::size_t split = 0; split < writers.size(); ++split) {
      writers[split].Finish(categories_);
    }
    report_.categories = categories_.size();
  }

  CocoDatasetReport TakenReport() && {
    for (auto& [category, color] : colors_) {
      if (!color.empty()) report_.category_colors.emplace(category, std::move(color));
    }
    return std::move(report_);
  }

 private:
  void ReportProgress(std::size_t done) {
    if (options_.progress) options_.progress(done, files_.size());
    last_progress_ = std::chrono::steady_clock::now();
  }

  void ThrowIfCancelled() const {
    if (options_.cancelled && options_.cancelled()) throw BuildCancelled();
  }

  void AddCategory(const std::string& name) {
    if (!category_ids_.emplace(name, static_cast<int>(categories_.size() + 1)).second) return;
    categories_.push_back(name);
    report_.per_category.emplace_back(name, 0);
    for (SplitCounts& split : report_.splits) split.per_category.emplace_back(name, 0);
  }

  // Why the file cannot go in, found once its turn comes; empty when it can.
  // `image` receives what the image check found.
  std::string ReasonAgainst(std::size_t index, const FileOutcome& outcome, ImageVerdict& image) {
    if (!outcome.usable) return outcome.reason;
    if (options_.placements.empty()) return "";
    const FileContribution& file = outcome.contribution;
    // The images are checked here, one after the other: checks that call
    // into an interpreter with one lock run fastest so, while the workers
    // read (measured: slower on 8 workers than on 1 when every worker waited
    // for the lock in turn).
    if (options_.check_image) {
      ThrowIfCancelled();
      image = options_.check_image(file.image_path, file.width, file.height);
      if (!image.reason.empty()) return image.reason;
    }
    const auto [first, inserted] = first_with_image_.emplace(file.file_name, index);
    if (inserted) return "";
    return "its image \"" + file.file_name + "\" is that of " + files_[first->second] + " already";
  }

  void Take(std::size_t index, const ReadFile& read, std::vector<DatasetTextWriter>& writers) {
    const FileContribution& file = read.outcome.contribution;
    ImageVerdict image;
    std::string reason = ReasonAgainst(index, read.outcome, image);
    if (!reason.empty()) {
      const bool placed = !read.outcome.usable;
      const std::size_t line = placed ? read.outcome.line : 0;
      const std::size_t column = placed ? read.outcome.column : 0;
      if (!options_.skip_bad) throw CocoDatasetInputError(files_[index], reason, line, column);
      report_.skipped.push_back(SkippedFile{files_[index], std::move(reason), line, column});
      return;
    }
    AddUp(file, files_[index], report_);
    NoteColors(file, colors_);
    if (!options_.pin_categories) {
      for (const std::string& name : file.label_names) AddCategory(name);
    }
    // Areas in square millimetres are known only now, from the image.
    const AnnotationTexts with_mm2 =
        image.pixel_area_mm2 > 0 ? AnnotationTextsOf(file, options_.indent, image.pixel_area_mm2)
                                 : AnnotationTexts{};
    const AnnotationTexts& annotations = image.pixel_area_mm2 > 0 ? with_mm2 : read.annotations;
    FileIds ids;
    ids.image_id = ++report_.images;
    ids.first_annotation_id = report_.annotations + 1;
    ids.label_ids.reserve(annotations.labels.size());
    for (const std::string& label : annotations.labels) {
      ids.label_ids.push_back(category_ids_.at(label));
    }
    Count(annotations, ids, report_.splits[file.split]);
    writers[file.split].AddAnnotations(annotations, ids);
    writers[file.split].AddImage(file, ids.image_id, image);
  }

  void Count(const AnnotationTexts& annotations, const FileIds& ids, SplitCounts& split) {
    ++split.images;
    split.annotations += annotations.ends.size();
    report_.annotations += annotations.ends.size();
    for (const std::size_t label : annotations.label_of_entry) {
      const auto position = static_cast<std::size_t>(ids.label_ids[label] - 1);
      ++split.per_category[position].second;
      ++report_.per_category[position].second;
    }
  }

  const std::vector<std::string>& files_;
  const CocoDatasetOptions& options_;
  DatasetStamp stamp_;
  std::vector<std::string> categories_;
  std::map<std::string, int> category_ids_;
  std::set<std::string> pinned_;
  // With placements: the first usable file of each image name.
  std::map<std::string, std::size_t> first_with_image_;
  CocoDatasetReport report_;
  std::map<std::string, std::string> colors_;
  std::chrono::steady_clock::time_point last_progress_;
};

// Inputs are looked up this many to a thread's part.
constexpr std::size_t kIdentitiesPerPart = 512;

// The files that the text is made from, which no output may replace. Only an
// output that exists can be one of them; the look-ups are spread over the
// build's threads, each file being looked up once.
std::vector<quorin::files::FileIdentity> InputsThatOutputsCouldBe(
    const std::vector<std::string>& files, const std::vector<std::string>& outputs,
    const CocoDatasetOptions& options) {
  const bool any_output_exists = std::any_of(outputs.begin(), outputs.end(), [](auto& output) {
    return quorin::files::IdentityOf(output).has_value();
  });
  if (!any_output_exists) return {};
  return ItemsInParts<quorin::files::FileIdentity>(
      files.size(), kIdentitiesPerPart, WorkerCount(options.workers),
      [&files](std::size_t begin, std::size_t end, auto& identities) {
        for (std::size_t i = begin; i < end; ++i) {
          if (const auto identity = quorin::files::IdentityOf(files[i])) {
            identities.push_back(*identity);
          }
        }
      });
}

}  // namespace
}  // namespace quorin::dataset

std::string BuildCocoDatasetText(const std::vector<std::string>& files,
                                 const CocoDatasetOptions& options, CocoDatasetReport& report) {
  using namespace quorin::dataset;
  StreamedBuild build(files, options, 1);
  std::string text;
  build.Run({[&text](const std::string& piece) { text += piece; }});
  report = std::move(build).TakenReport();
  return text;
}

CocoDatasetReport WriteCocoDataset(const std::vector<std::string>& files,
                                   const std::string& output_path,
                                   const CocoDatasetOptions& options) {
  using namespace quorin::dataset;
  const quorin::core::FreedMemoryGoesBack given_back;
  StreamedBuild build(files, options, 1);
  quorin::files::ReplaceFileContents(
      output_path, [&](const quorin::files::TextSink& write) { build.Run({write}); },
      "Cannot write ", InputsThatOutputsCouldBe(files, {output_path}, options));
  return std::move(build).TakenReport();
}

CocoDatasetReport WriteCocoDatasetSplits(const std::vector<std::string>& files,
                                         const std::vector<std::string>& output_paths,
                                         const CocoDatasetOptions& options) {
  using namespace quorin::dataset;
  if (output_paths.empty()) throw std::invalid_argument("no output is given");
  const quorin::core::FreedMemoryGoesBack given_back;
  StreamedBuild build(files, options, output_paths.size());
  quorin::files::ReplaceFilesTogether(
      output_paths, [&](const std::vector<quorin::files::TextSink>& writes) { build.Run(writes); },
      "Cannot write ", InputsThatOutputsCouldBe(files, output_paths, options));
  return std::move(build).TakenReport();
}
