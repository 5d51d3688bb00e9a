#pragma once

// Internal: what the COCO document of one annotation file holds, read in one
// walk. The JSON tree functions of coco_export.h and the COCO file's text are
// two renderings of it (coco_layout.h), so both hold the same values, fail in
// the same order and print the same lines for unreadable numbers.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "reading/annotation_records.h"

namespace quorin::coco {

// The fixed texts of the "info" object.
inline constexpr const char* kDescription =
    "Copyright (c) Tamsorel. All rights reserved. Quorin XML in COCO format";
inline constexpr const char* kContributor = "Tamsorel";
inline constexpr const char* kVersion = "1.0";

// What a shape's conversion reads from its element, copied out so that the
// document can go before the numbers are read: the texts of its reader's
// "points", "center", "label" and "index" values and its mask's index.
struct RawShape {
  std::string points;
  std::string center;
  std::string label;
  std::string index;
  bool in_mask = false;
  std::string mask;
};

struct MaskEntry {
  std::string description;
  std::string index;
  std::string color;
};

// The parts of a document that the conversion reads, in document order.
struct RawContent {
  std::vector<std::string> label_types;
  std::vector<MaskEntry> masks;
  std::vector<RawShape> rectangles;
  std::vector<RawShape> circles;
  std::vector<RawShape> polygons;
};

RawContent RawContentOf(const pugi::xml_document& document);

// An entry of "annotations". Its numbers stand in the numbers that the
// resolver wrote to, as they stand in the entry: the outline, the box (left
// x, top y, width, height) and the area unless that is null.
struct ShapeEntry {
  int id = 0;
  int category_id = 0;
  std::size_t numbers_begin = 0;
  std::size_t outline_size = 0;
  bool has_area = false;
  const char* mask_key = nullptr;  // null: no mask member
  std::string mask;

  const double* Outline(const std::vector<double>& numbers) const {
    return numbers.data() + numbers_begin;
  }
  const double* Box(const std::vector<double>& numbers) const {
    return Outline(numbers) + outline_size;
  }
};

// Turns raw shapes into entries as GetRectangles, GetCircles and GetPolygons
// do: the numbers read (unreadable ones reported on the standard error
// stream), the geometry checked, then the category looked up in
// CategoryIdTable. Each entry's numbers are appended to `numbers`.
class ShapeResolver {
 public:
  ShapeResolver(std::vector<double>& numbers, int next_id) : numbers_(numbers), next_id_(next_id) {}

  ShapeEntry Rectangle(const RawShape& shape);
  ShapeEntry Circle(const RawShape& shape);
  ShapeEntry Polygon(const RawShape& shape);
  int next_id() const { return next_id_; }

 private:
  std::vector<double>& numbers_;
  int next_id_;
  std::vector<double> points_;
  std::vector<double> centre_;
};

// The whole content of a file, as BuildCOCODocument makes the document.
struct FileContent {
  AnnotationRecord image;
  AnnotationRecord user;
  std::string year;
  std::string date;
  std::vector<std::string> category_names;
  std::vector<MaskEntry> masks;
  // The numbers of "annotations", in the order they stand in it.
  std::vector<double> numbers;
  std::vector<ShapeEntry> shapes;  // rectangles, then circles, then polygons
};

// In the order in which BuildCOCODocument reads a document, with its
// failures: the image section, the user (std::runtime_error "Invalid xml
// format" without one), the labels (CategoryIdTable starts afresh with them),
// the clock, the masks, then the shapes kind by kind.
FileContent DocumentContent(const pugi::xml_document& document);

// The same for the file at `xml_path`, loaded as LoadXml loads (the path on
// standard output, the same failures). The document is given up as it is
// read and released before the numbers are read.
FileContent FileContentOf(const std::string& xml_path);

}  // namespace quorin::coco
