#pragma once

// The COCO data set builder: many annotation files become one COCO data set
// (one image per file, categories and annotation ids shared by the whole set,
// every area shape as a single polygon) that training tools can load.
//
// Files are read on several threads at once, but every result is assembled in
// input order, so the output bytes depend only on the inputs and the options,
// never on the number of threads.

#include <cstddef>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/export.h"

struct CocoDatasetOptions {
  // Threads that read files; 0 takes one per hardware thread.
  unsigned workers = 0;
  // With pin_categories, exactly these names in this order are the
  // categories, and a shape with any other label is bad input. Otherwise the
  // categories are every label name in the order first seen across the files.
  bool pin_categories = false;
  std::vector<std::string> categories;
  // Leave bad files out and list them in the report instead of stopping.
  bool skip_bad = false;
  // Indent of the JSON text; negative gives the compact form.
  int indent = -1;
  // The creation stamp of "info"; empty takes today's local date. A fixed
  // stamp makes two builds of the same inputs byte for byte identical.
  std::string date_created;
  // Called on the calling thread, not on the workers, with the number of files
  // finished so far, a few times a second and once at the end. An exception
  // thrown from it stops the workers and leaves the build with that exception.
  std::function<void(std::size_t done, std::size_t total)> progress;
  // Asked from any thread, between files and between pieces of the text;
  // true stops the build (std::runtime_error "the build was cancelled"),
  // leaving the output as it was.
  std::function<bool()> cancelled;
};

struct SkippedFile {
  std::string path;
  std::string reason;
};

struct CocoDatasetReport {
  std::size_t files = 0;
  std::size_t images = 0;
  std::size_t annotations = 0;
  std::size_t categories = 0;
  std::vector<SkippedFile> skipped;
  // Annotations that have no place in a COCO segmentation, by element name.
  std::map<std::string, std::size_t> left_out;
  // Threads that read the files: fewer than asked for when the system
  // refused to start more.
  std::size_t workers = 0;
};

// A file that cannot go into the data set: it does not load, lacks the user
// section, has no whole-number width or height, or holds a bad shape.
class QUORIN_API CocoDatasetInputError : public std::runtime_error {
 public:
  CocoDatasetInputError(const std::string& path, const std::string& reason);
  const std::string& path() const noexcept { return path_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

// The annotation files that `inputs` name, in order: a file as it is, a
// folder as every *.xml file below it, in byte order of their paths. Throws
// CocoDatasetInputError for an input that does not exist or holds a NUL, a
// folder without any .xml file and a folder (or subfolder) that cannot be
// read, naming that folder.
QUORIN_API std::vector<std::string> ListAnnotationFiles(const std::vector<std::string>& inputs);

// The same listing, but a subfolder that cannot be read is listed with its
// reason instead of failing, and its siblings are still searched.
struct AnnotationFiles {
  std::vector<std::string> files;
  std::vector<SkippedFile> unreadable;
};
QUORIN_API AnnotationFiles FindAnnotationFiles(const std::vector<std::string>& inputs);

// The data set of `files` as JSON text. Throws CocoDatasetInputError for the
// first bad file in input order unless options.skip_bad is set.
QUORIN_API std::string BuildCocoDatasetText(const std::vector<std::string>& files,
                                            const CocoDatasetOptions& options,
                                            CocoDatasetReport& report);

// Builds the data set and replaces `output_path` with it in one step: the text
// goes to a new file in the same folder, which is renamed over the target, so
// a failed build leaves the target as it was. Throws std::runtime_error when
// the output cannot be written.
QUORIN_API CocoDatasetReport WriteCocoDataset(const std::vector<std::string>& files,
                                              const std::string& output_path,
                                              const CocoDatasetOptions& options);
