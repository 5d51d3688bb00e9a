#pragma once

// Internal: what one annotation file contributes to the data set, checked
// and in numbers; the text is made from it later (dataset_text.h). A worker
// reads one file into this small record and drops the document, so the
// build never holds more than one document per worker.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plain_decimal.h"
#include "dataset/coco_dataset.h"

namespace quorin::dataset {

struct ShapeContribution {
  const char* kind = "";
  std::string label;
  std::string index;
  std::string color;
  std::string description;
  std::optional<std::string> mask_index;
  // Its numbers in FileContribution::numbers, as they stand in its entry:
  // the polygon, the box (x, y, width, height) and the area.
  std::size_t numbers_begin = 0;
  std::size_t polygon_size = 0;

  const double* Polygon(const std::vector<double>& numbers) const {
    return numbers.data() + numbers_begin;
  }
  const double* Box(const std::vector<double>& numbers) const {
    return Polygon(numbers) + polygon_size;
  }
  // The digits beside its polygon and its box (FileContribution); nullptr
  // when the numbers have none beside them.
  const core::PlainDecimal* PolygonAsRead(const std::vector<double>& numbers,
                                          const std::vector<core::PlainDecimal>& as_read) const {
    return as_read.size() == numbers.size() ? as_read.data() + numbers_begin : nullptr;
  }
  const core::PlainDecimal* BoxAsRead(const std::vector<double>& numbers,
                                      const std::vector<core::PlainDecimal>& as_read) const {
    const core::PlainDecimal* const polygon = PolygonAsRead(numbers, as_read);
    return polygon == nullptr ? nullptr : polygon + polygon_size;
  }
};

struct FileContribution {
  std::string file_name;
  std::optional<std::string> annotation_file;
  std::optional<std::string> group;
  // With a placement: where the image should be.
  std::string image_path;
  std::size_t split = 0;
  // With a placement: the image's path in the output trees.
  std::string tree_name;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string date_captured;
  // Label names of the file's label lists, in order, then those that only
  // shapes use; each name once.
  std::vector<std::string> label_names;
  // (category, "#rrggbb") of each label list entry with a colour, in order.
  std::vector<std::pair<std::string, std::string>> label_colors;
  // The numbers of the file's annotation entries, in the order they stand in
  // them.
  std::vector<double> numbers;
  // Beside each of the numbers, the digits that the file wrote for it where
  // it is a coordinate as read, and for a box made of such coordinates its
  // corner's and its sizes' exact digits; none kept for any other. Each is
  // written only where it is still its number's value.
  std::vector<core::PlainDecimal> numbers_as_read;
  std::vector<ShapeContribution> shapes;
  // The categories of the shapes, each once, in the order of their first
  // shape, and per shape its place among them: kept when the shapes are
  // freed early.
  std::vector<std::string> labels;
  std::vector<std::size_t> label_of_shape;
  std::map<std::string, std::size_t> left_out;
  // Shapes left out for their label, by label.
  std::map<std::string, std::size_t> dropped;
  // Shapes changed or left out for their geometry, each naming kind and Index.
  std::vector<std::string> warnings;
};

struct FileOutcome {
  bool usable = false;
  std::string reason;  // why the file cannot go into the data set
  // Where a file that is not well-formed XML goes wrong; 0 otherwise.
  std::size_t line = 0;
  std::size_t column = 0;
  FileContribution contribution;
};

struct ContributionRules {
  // With pinned set, a shape whose label is not among those names makes the
  // file unusable, or with ignore_unknown is dropped.
  const std::set<std::string>* pinned = nullptr;
  bool ignore_unknown = false;
  // Label -> category; an empty category drops the label's shapes.
  const std::map<std::string, std::string>* label_map = nullptr;
  bool clip = false;
};

// Loads and reads one annotation file; with a placement, names its image as
// the placement says. Prints nothing.
FileOutcome ReadAnnotationFile(const std::string& path, const ContributionRules& rules,
                               const FilePlacement* placement);

// `name` below `folder` ('/' between them); `name` alone for an empty folder.
std::string JoinedPath(const std::string& folder, std::string_view name);

}  // namespace quorin::dataset
