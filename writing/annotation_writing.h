#pragma once

// Writing annotation files in the format that the readers read. The contents
// are the records that the readers give: a file written from them reads back
// to the same records through every reader, its numbers written in the
// shortest form that reads back to the same double. Every file is replaced
// whole, never left half-written.

#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "core/export.h"
#include "reading/annotation_records.h"

// One annotation: its element name ("Polygon") and the record of its kind's
// reader. Keys the record lacks are written as empty; a coordinate field
// ("points", "center", ...) holds numbers separated by commas, x and y
// alternating, as the readers join them. A shape whose record holds
// "mask_id" goes into the mask of that Index.
struct AnnotationShape {
  std::string kind;
  AnnotationRecord record;
};

struct AnnotationContents {
  // "file_name", "width", "height", as ParseImageInformation gives them.
  AnnotationRecord image;
  // "user_id", "mode", "state", "time"; without one the file has no User.
  std::optional<AnnotationRecord> user;
  // As ParseLabelList gives them.
  AnnotationList labels;
  // "index", "color", "description", as ParseMask gives them.
  AnnotationList masks;
  std::vector<AnnotationShape> shapes;
};

// The document of `contents`: the image, user and label sections, then the
// shapes in the order given, those of a mask inside it, the mask standing
// where its first shape is (a mask without shapes goes before the next mask
// in the order given that has shapes, or at the end). So a file read in
// document order is written in the same order. A shape that cannot be written throws
// std::invalid_argument naming it (its kind and Index) and the reason: an
// unknown kind or key, a coordinate that is not a finite number, an x without
// its y, a shape without coordinates, an Index missing where its reader needs
// one, a mask that `contents` lacks, or text that XML cannot hold.
QUORIN_API pugi::xml_document BuildAnnotationDocument(const AnnotationContents& contents);

// The text of BuildAnnotationDocument's document: UTF-8, indented by two
// blanks.
QUORIN_API std::string AnnotationFileText(const AnnotationContents& contents);

// Writes AnnotationFileText to `path`, replacing the file whole; a failure
// throws std::runtime_error naming the path and leaves any old file as it was.
QUORIN_API void WriteAnnotationFile(const std::string& path, const AnnotationContents& contents);

// Writes to `path` a copy of the annotation file `original` with `shapes`
// added after everything in its root element: every other byte of the
// original stays as it was. Shapes are written as BuildAnnotationDocument
// writes them and may not name a mask. The original must be well-formed XML
// in UTF-8; `path` may not be the original.
QUORIN_API void WriteAnnotationFileWithShapes(const std::string& original, const std::string& path,
                                              const std::vector<AnnotationShape>& shapes);

// The text that WriteAnnotationFileWithShapes writes, failing as it does
// but for the output.
QUORIN_API std::string AnnotationFileWithShapesText(const std::string& original,
                                                    const std::vector<AnnotationShape>& shapes);

// Numbers as the writer writes coordinates: each in the shortest form that
// reads back to the same double, separated by commas. A number that is not
// finite throws std::invalid_argument.
QUORIN_API std::string CoordinateText(const std::vector<double>& values);
