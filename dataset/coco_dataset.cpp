#include "dataset/coco_dataset.h"
#include "core/memory_release.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "core/file_replacement.h"
#include "core/local_time.h"
#include "core/ordered_work.h"
#include "dataset/dataset_writer.h"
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

const std::vector<double>* ImageVerdict::PixelSpacing() const {
  for (const ImageMember& member : members) {
    if (member.key == "pixel_spacing") return std::get_if<std::vector<double>>(&member.value);
  }
  return nullptr;
}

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

// Folder names joined with '/', none of them empty, "." or "..": a folder
// below the one it is joined to.
bool IsTreeFolder(const std::string& prefix) {
  if (prefix.empty()) return true;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = std::min(prefix.find('/', begin), prefix.size());
    const std::string_view name(prefix.data() + begin, end - begin);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != name.npos) {
      return false;
    }
    if (end == prefix.size()) return true;
    begin = end + 1;
  }
}

// The formats asked for, in the order of OutputFormats, checked against
// the outputs that they write to; the number of splits.
std::size_t CheckedSplitCount(const DatasetOutputs& outputs, const CocoDatasetOptions& options) {
  if (outputs.formats.empty()) throw std::invalid_argument("no output format is given");
  bool coco = false;
  bool tree = false;
  std::set<std::string> seen;
  for (const std::string& name : outputs.formats) {
    const OutputFormat* format = FindOutputFormat(name);
    if (format == nullptr)
      throw std::invalid_argument("there is no output format \"" + name + "\"");
    if (!seen.insert(name).second) {
      throw std::invalid_argument("the output format \"" + name + "\" is named twice");
    }
    (format->tree ? tree : coco) = true;
  }
  if (coco && outputs.coco_paths.empty()) throw std::invalid_argument("no output is given");
  if (!tree) return outputs.coco_paths.size();
  if (outputs.folder.empty()) throw std::invalid_argument("no output folder is given");
  if (options.placements.empty()) {
    throw std::invalid_argument("the output trees need a placement per file");
  }
  for (const FilePlacement& placement : options.placements) {
    if (!IsTreeFolder(placement.tree_prefix)) {
      throw std::invalid_argument("the tree folder \"" + placement.tree_prefix +
                                  "\" leaves the output trees");
    }
  }
  for (const std::string& name : outputs.split_names) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      throw std::invalid_argument("\"" + name + "\" cannot name a split's folder");
    }
  }
  if (outputs.split_names.empty() ||
      (coco && outputs.split_names.size() != outputs.coco_paths.size())) {
    throw std::invalid_argument("there must be one split name per output");
  }
  return outputs.split_names.size();
}

bool AsksForTree(const DatasetOutputs& outputs) {
  return std::any_of(outputs.formats.begin(), outputs.formats.end(),
                     [](const std::string& name) { return FindOutputFormat(name)->tree; });
}

// The writers of the formats asked for, in the order of OutputFormats.
std::vector<std::unique_ptr<DatasetWriter>> WritersOf(const WriterSetup& setup) {
  std::vector<std::unique_ptr<DatasetWriter>> writers;
  const std::vector<std::string>& asked = setup.outputs->formats;
  for (const OutputFormat& format : OutputFormats()) {
    if (std::find(asked.begin(), asked.end(), format.name) != asked.end()) {
      writers.push_back(format.make(setup));
    }
  }
  if (setup.outputs->gallery) writers.push_back(MakeGalleryWriter(setup));
  return writers;
}

// The build, one file after the other in input order on the calling thread,
// while the workers read the files ahead: each file is found usable or bad,
// numbered, counted and handed to every writer at once. What is kept of the
// files is small: what the writers keep (the COCO image records), the
// categories and the report.
class StreamedBuild {
 public:
  StreamedBuild(const std::vector<std::string>& files, const CocoDatasetOptions& options,
                const DatasetOutputs& outputs)
      : files_(files), options_(options), outputs_(outputs) {
    CheckOptionBounds(options);
    const std::size_t splits = CheckedSplitCount(outputs, options);
    CheckPlacements(files, options, splits);
    stamp_ = StampOf(options.date_created);
    trees_ = AsksForTree(outputs);
    if (options.pin_categories) {
      for (const std::string& name : CheckedPinnedCategories(options.categories)) {
        AddCategory(name);
      }
      pinned_.insert(categories_.begin(), categories_.end());
    }
    report_.files = files.size();
    report_.splits.assign(splits, SplitCounts{0, 0, report_.per_category});
  }

  // Reads every file and writes the JSON text of split i to sinks[i], the
  // trees as the files come; throws CocoDatasetInputError for the first bad
  // file unless bad files are skipped.
  void Run(const std::vector<files::TextSink>& sinks,
           const std::vector<files::FileIdentity>& inputs) {
    WriterSetup setup;
    setup.stamp = stamp_;
    setup.options = &options_;
    setup.outputs = &outputs_;
    setup.inputs = inputs;
    setup.report = &report_;
    for (const files::TextSink& sink : sinks) {
      setup.sinks.emplace_back([this, &sink](const std::string& piece) {
        ThrowIfCancelled();
        sink(piece);
      });
    }
    const std::vector<std::unique_ptr<DatasetWriter>> writers = WritersOf(setup);
    ParallelReading how;
    how.workers = WorkerCount(options_.workers);
    how.rules.pinned = options_.pin_categories ? &pinned_ : nullptr;
    how.rules.ignore_unknown = options_.ignore_unknown;
    how.rules.label_map = options_.label_map.empty() ? nullptr : &options_.label_map;
    how.rules.clip = options_.clip;
    how.placements = options_.placements.empty() ? nullptr : &options_.placements;
    how.writers = &writers;
    // The image check may give the size of a pixel, with which the COCO text
    // is made again at the file's turn.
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
    for (const auto& writer : writers) {
      ThrowIfCancelled();
      writer->Finish(categories_);
    }
    report_.categories = categories_.size();
    for (std::size_t w = 0; w < writers.size(); ++w) {
      const auto& writer = writers[w];
      const std::size_t count = writer->NotWritten();
      if (count > 0 && w < FormatNames().size()) report_.not_written[FormatNames()[w]] = count;
      for (std::string& written : writer->Written()) report_.written.push_back(std::move(written));
      for (auto& link : writer->ImageLinks()) report_.image_links.push_back(std::move(link));
    }
  }

  CocoDatasetReport TakenReport() && {
    for (auto& [category, color] : colors_) {
      if (!color.empty()) report_.category_colors.emplace(category, std::move(color));
    }
    return std::move(report_);
  }

  // The names of the formats asked for, in the order of their writers.
  std::vector<std::string> FormatNames() const {
    std::vector<std::string> names;
    for (const OutputFormat& format : OutputFormats()) {
      const auto& asked = outputs_.formats;
      if (std::find(asked.begin(), asked.end(), format.name) != asked.end()) {
        names.emplace_back(format.name);
      }
    }
    return names;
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
  // Every output takes the same files: a reason holds for all of them.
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
    if (!inserted) {
      return "its image \"" + file.file_name + "\" is that of " + files_[first->second] +
             " already";
    }
    if (trees_) {
      // The label file and the masks take the image's name without its
      // extension: a.png and a.jpg of one folder would share them.
      const auto [first_here, new_here] = first_in_tree_.emplace(
          std::make_pair(file.split, TreePathWithExtension(file.tree_name, "")), index);
      if (!new_here) {
        first_with_image_.erase(file.file_name);
        return "its image's place \"" + file.tree_name + "\" in the output trees is that of " +
               files_[first_here->second] + " already";
      }
    }
    return "";
  }

  void Take(std::size_t index, ReadFile& read,
            const std::vector<std::unique_ptr<DatasetWriter>>& writers) {
    const FileContribution& file = read.outcome.contribution;
    ImageVerdict image;
    std::string reason = ReasonAgainst(index, read.outcome, image);
    for (std::size_t w = 0; w < writers.size() && reason.empty(); ++w) {
      reason = writers[w]->ReasonAgainst(file, image);
      if (!reason.empty()) Forget(file);
    }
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
    FileIds ids;
    ids.image_id = ++report_.images;
    ids.first_annotation_id = report_.annotations + 1;
    ids.label_ids.reserve(file.labels.size());
    for (const std::string& label : file.labels) ids.label_ids.push_back(category_ids_.at(label));
    ids.image = std::move(image);
    Count(file, ids, report_.splits[file.split]);
    for (std::size_t w = 0; w < writers.size(); ++w) {
      writers[w]->Add(file, ids, read.parts[w].get());
    }
  }

  // The file's image and place are free again: it does not go in.
  void Forget(const FileContribution& file) {
    if (options_.placements.empty()) return;
    first_with_image_.erase(file.file_name);
    first_in_tree_.erase(std::make_pair(file.split, TreePathWithExtension(file.tree_name, "")));
  }

  void Count(const FileContribution& file, const FileIds& ids, SplitCounts& split) {
    ++split.images;
    split.annotations += file.label_of_shape.size();
    report_.annotations += file.label_of_shape.size();
    for (const std::size_t label : file.label_of_shape) {
      const auto position = static_cast<std::size_t>(ids.label_ids[label] - 1);
      ++split.per_category[position].second;
      ++report_.per_category[position].second;
    }
  }

  const std::vector<std::string>& files_;
  const CocoDatasetOptions& options_;
  const DatasetOutputs& outputs_;
  DatasetStamp stamp_;
  bool trees_ = false;
  std::vector<std::string> categories_;
  std::map<std::string, int> category_ids_;
  std::set<std::string> pinned_;
  // With placements: the first usable file of each image name, and of each
  // place in the output trees.
  std::map<std::string, std::size_t> first_with_image_;
  std::map<std::pair<std::size_t, std::string>, std::size_t> first_in_tree_;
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
  DatasetOutputs outputs;
  outputs.coco_paths = {""};
  StreamedBuild build(files, options, outputs);
  std::string text;
  build.Run({[&text](const std::string& piece) { text += piece; }}, {});
  report = std::move(build).TakenReport();
  report.written.clear();
  return text;
}

CocoDatasetReport WriteCocoDataset(const std::vector<std::string>& files,
                                   const std::string& output_path,
                                   const CocoDatasetOptions& options) {
  DatasetOutputs outputs;
  outputs.coco_paths = {output_path};
  return WriteDataset(files, outputs, options);
}

CocoDatasetReport WriteCocoDatasetSplits(const std::vector<std::string>& files,
                                         const std::vector<std::string>& output_paths,
                                         const CocoDatasetOptions& options) {
  if (output_paths.empty()) throw std::invalid_argument("no output is given");
  DatasetOutputs outputs;
  outputs.coco_paths = output_paths;
  return WriteDataset(files, outputs, options);
}

CocoDatasetReport WriteDataset(const std::vector<std::string>& files, const DatasetOutputs& outputs,
                               const CocoDatasetOptions& options) {
  using namespace quorin::dataset;
  const quorin::core::FreedMemoryGoesBack given_back;
  StreamedBuild build(files, options, outputs);
  const bool coco =
      std::find(outputs.formats.begin(), outputs.formats.end(), "coco") != outputs.formats.end();
  std::vector<std::string> written = coco ? outputs.coco_paths : std::vector<std::string>{};
  if (AsksForTree(outputs)) written.push_back(outputs.folder);
  const std::vector<quorin::files::FileIdentity> inputs =
      InputsThatOutputsCouldBe(files, written, options);
  if (!coco) {
    build.Run({}, inputs);
  } else if (outputs.coco_paths.size() == 1) {
    quorin::files::ReplaceFileContents(
        outputs.coco_paths.front(),
        [&](const quorin::files::TextSink& write) { build.Run({write}, inputs); }, "Cannot write ",
        inputs);
  } else {
    quorin::files::ReplaceFilesTogether(
        outputs.coco_paths,
        [&](const std::vector<quorin::files::TextSink>& writes) { build.Run(writes, inputs); },
        "Cannot write ", inputs);
  }
  return std::move(build).TakenReport();
}
