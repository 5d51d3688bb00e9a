#pragma once

// Internal: what one annotation file contributes to the data set. A worker
// reads one file into this small record and drops the document, so the build
// never holds more than one document per worker.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorin::dataset {

struct ShapeEntry {
  const char* kind = "";
  std::string label;
  std::string index;
  std::string color;
  std::string description;
  std::optional<std::string> mask_index;
  std::vector<double> polygon;
  std::array<double, 4> bbox{};
  double area = 0.0;
};

// A shape as it goes into the data set: its label, still to be turned into a
// category id, and the rest of its entry already as JSON text. The text is
// made by the worker that read the file, so serialising runs in parallel too.
struct SerializedShape {
  std::string label;
  std::string tail;  // see AnnotationTail
};

struct FileContribution {
  std::string file_name;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string date_captured;
  // Label names of the file's label lists, in order, then those that only
  // shapes use; each name once.
  std::vector<std::string> label_names;
  std::vector<SerializedShape> shapes;
  std::map<std::string, std::size_t> left_out;
};

struct FileOutcome {
  bool usable = false;
  std::string reason;  // why the file cannot go into the data set
  FileContribution contribution;
};

struct ReadingRules {
  // With pinned set, a shape whose label is not among those names makes the
  // file unusable.
  const std::set<std::string>* pinned = nullptr;
  int indent = -1;  // of the data set's JSON text
};

// Loads and reads one annotation file. Prints nothing.
FileOutcome ReadAnnotationFile(const std::string& path, const ReadingRules& rules);

}  // namespace quorin::dataset
