#pragma once

// Internal: the builder's own walk of a document, straight to the fields of
// the shapes that have an area and to the texts of their points. It takes
// exactly what the readers' records of those kinds hold, but keeps a point
// list as the slices of its points' texts, which the builder reads into
// numbers as if they were joined with "," (ReadJoinedNumbers), instead of
// joining them into a copy first. The other kinds are only counted.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "core/plain_decimal.h"
#include "reading/internal/annotation_kinds.h"
#include "reading/internal/flat_records.h"

namespace quorin::dataset {

// The area kinds in the order in which a file's shapes go into the data set.
inline constexpr std::array<quorin::reading::Kind, 5> kWalkedAreaKinds = {
    quorin::reading::Kind::kRectangle, quorin::reading::Kind::kCircle,
    quorin::reading::Kind::kEllipse, quorin::reading::Kind::kPolygon,
    quorin::reading::Kind::kFreehandContour};

// The texts of a point list, in order: a chain through PointPieces.
struct PointTexts {
  static constexpr std::size_t kEnd = static_cast<std::size_t>(-1);
  std::size_t first = kEnd;
  std::size_t last = kEnd;
  // Whether the texts joined with "," are not empty.
  bool joined_non_empty = false;
};

struct PointPiece {
  quorin::reading::TextSlice text;
  std::size_t next = PointTexts::kEnd;
};

struct AreaShapeFields {
  quorin::reading::TextSlice label;
  quorin::reading::TextSlice index;
  quorin::reading::TextSlice color;
  quorin::reading::TextSlice description;
  quorin::reading::TextSlice mask_id;  // data == nullptr outside a Mask
  quorin::reading::TextSlice center;
  quorin::reading::TextSlice height_point;  // the Ellipse's
  PointTexts points;
  PointTexts axis_points;  // the Ellipse's
};

struct AreaShapes {
  // Per kWalkedAreaKinds, in document order.
  std::array<std::vector<AreaShapeFields>, kWalkedAreaKinds.size()> kinds;
  std::vector<PointPiece> pieces;
  // The records that each other kind's reader gives, by element name.
  std::vector<std::pair<const char*, std::size_t>> counted;
};

// Walks `document`, which is given up as it is read (the texts stay in its
// buffer): `visit` sees every element first.
void WalkAreaShapes(pugi::xml_document& document, AreaShapes& shapes,
                    const std::function<void(const pugi::xml_node&)>& visit);

// The numbers of the point texts joined with ",", as the strict reader reads
// that joined text (ReadStrictNumbers with the digits kept): the same
// numbers, the same refusal and the same problem.
bool ReadJoinedNumbers(const AreaShapes& shapes, const PointTexts& texts,
                       std::vector<double>& values, std::vector<core::PlainDecimal>& digits,
                       std::string& problem);

}  // namespace quorin::dataset
