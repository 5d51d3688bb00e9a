#pragma once

// Internal: everything in one annotation file, read quietly: its header
// sections, its masks and every annotation of the fifteen kinds in document
// order, each with the record that its kind's own reader gives and the
// numbers of its coordinate fields.

#include <string>
#include <vector>

#include <pugixml.hpp>

#include "reading/annotation_records.h"
#include "reading/internal/annotation_kinds.h"
#include "reading/internal/document_loading.h"

namespace quorin::reading {

// The numbers of one coordinate field as x, y pairs (x0, y0, x1, y1, ...),
// read as ParsePoints reads them but without a word about a token that is
// not a number; a lone value at the end is dropped.
struct CoordinateNumbers {
  const char* key;
  std::vector<double> values;
};

struct ShapeContents {
  const AnnotationKind* kind;
  AnnotationRecord record;
  // In the order of the record's keys.
  std::vector<CoordinateNumbers> coordinates;
};

struct FileContents {
  AnnotationRecord image;
  bool has_user = false;  // ParseUserInformation refuses a file without one
  AnnotationRecord user;
  AnnotationList labels;
  AnnotationList masks;
  std::vector<ShapeContents> shapes;
};

// Reads `document`, which is given up as it is read.
FileContents ReadFileContents(pugi::xml_document& document);

// One file loaded without printing anything and read, or why it did not load.
struct FileReading {
  pugi::xml_parse_result result;
  LoadProblem problem;
  FileContents contents;
};

FileReading ReadFileQuietly(const std::string& path);

}  // namespace quorin::reading
