#pragma once

// Internal: the outputs of a build. The workers read each file once into its
// neutral content (FileContribution: placement, categories by label, and per
// shape its kind, label, outline, box, area and warnings); every output
// format is a writer that takes that content in input order. A writer may
// also make its part of a file on the worker that read it (the COCO text,
// a label image), ahead of the file's turn.
//
// Adding a format: one file with its writer and its Make function, and one
// row of kOutputFormats (output_formats.cpp).

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/file_replacement.h"
#include "dataset/coco_dataset.h"
#include "dataset/file_contribution.h"

namespace quorin::dataset {

struct DatasetStamp {
  int year = 0;
  std::string date_created;  // YYYY-MM-DD
};

// What one file takes at its turn: its image id, the number of its first
// shape, label_ids[i], the category id of FileContribution::labels[i], and
// what the image check found of its image.
struct FileIds {
  std::size_t image_id = 0;
  std::size_t first_annotation_id = 0;
  std::vector<int> label_ids;
  ImageVerdict image;
};

// What a writer makes of one file on the worker that read it.
struct PreparedPart {
  virtual ~PreparedPart() = default;
  // What it holds in memory, which bounds how far the workers read ahead.
  virtual std::size_t Bytes() const = 0;
};

// What every writer of a build is made from.
struct WriterSetup {
  DatasetStamp stamp;
  const CocoDatasetOptions* options = nullptr;
  const DatasetOutputs* outputs = nullptr;
  // The sinks of the build's JSON outputs, one per split.
  std::vector<files::TextSink> sinks;
  // Each written file but the JSON outputs goes through the file writer with these.
  std::vector<files::FileIdentity> inputs;
  // The build's report, for a writer that feeds it.
  CocoDatasetReport* report = nullptr;
};

class DatasetWriter {
 public:
  virtual ~DatasetWriter() = default;

  // Why the file cannot go into this output (and so into none), at its
  // turn, before any writer takes it, with what the image check found of
  // its image; empty when it can.
  virtual std::string ReasonAgainst(const FileContribution& file, const ImageVerdict& image) const;
  // On a worker, for many files at once: reads nothing but `file`. None by default.
  virtual std::unique_ptr<PreparedPart> Prepare(const FileContribution& file) const;
  // Whether Add reads the file's shapes; else the worker frees them early.
  virtual bool ReadsShapes() const { return false; }
  // In input order, on the calling thread; `part` is what Prepare made.
  virtual void Add(const FileContribution& file, const FileIds& ids, PreparedPart* part) = 0;
  // After the last file, with every category in id order (ids from 1).
  virtual void Finish(const std::vector<std::string>& categories) = 0;
  // Shapes that this output could not hold, counted in the report by format.
  virtual std::size_t NotWritten() const { return 0; }
  // What it wrote, for the report: files and folders.
  virtual std::vector<std::string> Written() const = 0;
  // Images that the output tree refers to: (image, link to make), in input order.
  virtual std::vector<std::pair<std::string, std::string>> ImageLinks() const { return {}; }
};

struct OutputFormat {
  const char* name;
  // Writes into a folder tree (which needs placements) rather than to the JSON outputs.
  bool tree;
  std::unique_ptr<DatasetWriter> (*make)(const WriterSetup& setup);
};

// The writer that keeps in the report what a page of the data set draws.
std::unique_ptr<DatasetWriter> MakeGalleryWriter(const WriterSetup& setup);

// Every output format, in the order in which their writers take each file.
const std::vector<OutputFormat>& OutputFormats();
const OutputFormat* FindOutputFormat(const std::string& name);

// The image's path in an output tree with `extension` in place of its own.
std::string TreePathWithExtension(const std::string& tree_name, const char* extension);

// `folder`/`format_folder`/`split`/`tree_path`.
std::string TreeFilePath(const WriterSetup& setup, const char* format_folder, std::size_t split,
                         const std::string& tree_path);

// Replaces the file at `path` with `bytes` in one step, making the folders
// above it first; throws std::runtime_error naming what could not be made.
void WriteTreeFile(const std::string& path, const std::string& bytes,
                   const std::vector<files::FileIdentity>& inputs);

}  // namespace quorin::dataset
