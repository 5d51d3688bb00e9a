#include "dataset/file_contribution.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <pugixml.hpp>

#include "dataset/polygon_checks.h"
#include "dataset/polygon_geometry.h"
#include "reading/annotation_reading.h"
#include "reading/internal/annotation_kinds.h"
#include "reading/internal/document_loading.h"
#include "reading/internal/element_walk.h"
#include "reading/internal/numbers.h"
#include "reading/internal/record_values.h"

namespace quorin::dataset {
namespace {

// Thrown inside this file only; ReadAnnotationFile turns it into the reason.
struct BadInput {
  std::string reason;
};

using quorin::reading::FlatAnnotations;
using quorin::reading::FlatKindRecords;
using quorin::reading::TextSlice;
using quorin::reading::ValueOr;

std::string_view ViewOf(const TextSlice& text) { return {text.data, text.size}; }

std::string TextOf(const TextSlice& text) { return std::string(ViewOf(text)); }

// The length of the valid UTF-8 sequence at `i`; 0 where there is none.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t i) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = bytes[i];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((bytes[i + k] & 0xC0u) != 0x80u) return 0;
    code = (code << 6) | (bytes[i + k] & 0x3Fu);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The serialiser refuses text that is not UTF-8; finding it here names the
// file instead of failing the whole build at the end.
bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceAt(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool IsValidUtf8(const TextSlice& text) { return text.ascii || IsValidUtf8(ViewOf(text)); }

// The text with each byte that is not part of valid UTF-8 written as \xNN.
std::string EscapedUtf8(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceAt(text, i);
    if (length == 0) {
      const auto byte = static_cast<unsigned char>(text[i++]);
      escaped += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0Fu]};
      continue;
    }
    escaped.append(text, i, length);
    i += length;
  }
  return escaped;
}

void RequireUtf8(const std::string& text, const std::string& what) {
  if (!IsValidUtf8(text)) throw BadInput{what + " is not valid UTF-8"};
}

std::string TrimBlanks(const std::string& text) {
  const char* const blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::int64_t WholeNumber(const std::string& text, const char* element) {
  const std::string digits = TrimBlanks(text);
  if (digits.empty()) throw BadInput{std::string("has no ") + element};
  const bool all_digits = digits.find_first_not_of("0123456789") == std::string::npos;
  if (!all_digits || digits.size() > 15) {
    throw BadInput{std::string(element) + " \"" + text + "\" is not a whole number"};
  }
  return std::strtoll(digits.c_str(), nullptr, 10);
}

// The texts of a shape's record that the data set takes.
struct ShapeFields {
  TextSlice label;
  TextSlice index;
  TextSlice color;
  TextSlice description;
  TextSlice mask_id;  // data == nullptr outside a Mask
  TextSlice center;
  TextSlice points;
  // The Ellipse's own; empty for the other kinds.
  TextSlice height_point;
  TextSlice axis_points;
};

struct ShapeFieldKey {
  const char* key;
  TextSlice ShapeFields::*field;
  bool every_kind;  // false: a field of some kinds only
};

constexpr ShapeFieldKey kShapeFieldKeys[] = {{"label", &ShapeFields::label, true},
                                             {"index", &ShapeFields::index, true},
                                             {"color", &ShapeFields::color, true},
                                             {"description", &ShapeFields::description, true},
                                             {"mask_id", &ShapeFields::mask_id, true},
                                             {"center", &ShapeFields::center, true},
                                             {"points", &ShapeFields::points, true},
                                             {"height_point", &ShapeFields::height_point, false},
                                             {"axis_points", &ShapeFields::axis_points, false}};

constexpr std::size_t kShapeFieldCount = sizeof kShapeFieldKeys / sizeof kShapeFieldKeys[0];

// Where the records of one kind hold the fields of ShapeFields.
class ShapeFieldPositions {
 public:
  explicit ShapeFieldPositions(const std::vector<const char*>& keys) {
    for (std::size_t field = 0; field < kShapeFieldCount; ++field) {
      const auto key = std::find_if(keys.begin(), keys.end(), [field](const char* name) {
        return quorin::reading::SameName(name, kShapeFieldKeys[field].key);
      });
      if (key == keys.end() && kShapeFieldKeys[field].every_kind) {
        throw std::logic_error("an area kind lacks a field");
      }
      positions_[field] =
          key == keys.end() ? kAbsent : static_cast<std::size_t>(key - keys.begin());
    }
  }

  ShapeFields Of(const TextSlice* record) const {
    ShapeFields fields;
    for (std::size_t field = 0; field < kShapeFieldCount; ++field) {
      if (positions_[field] != kAbsent) {
        fields.*kShapeFieldKeys[field].field = record[positions_[field]];
      }
    }
    return fields;
  }

 private:
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
  std::array<std::size_t, kShapeFieldCount> positions_{};
};

// Buffers that the shapes of a file reuse for their numbers.
struct NumberBuffers {
  std::vector<double> centre;
  std::vector<double> points;
  std::vector<double> height;
  std::vector<quorin::core::PlainDecimal> points_as_read;
  // Beside each number of the shape's polygon, the digits that the file
  // wrote for it; empty when the polygon is not made of numbers as read.
  std::vector<quorin::core::PlainDecimal> polygon_as_read;
};

// A shape being read: its kind and its place among the shapes of its kind.
// Its name is made only for a reason or a warning.
struct ShapeContext {
  const char* kind;
  const ShapeFields& fields;
  std::size_t position;
  NumberBuffers& buffers;

  // By its Index, or by its place when it has none.
  std::string Name() const {
    if (fields.index.size > 0) {
      return std::string(kind) + " Index=\"" + TextOf(fields.index) + "\"";
    }
    return std::string(kind) + " number " + std::to_string(position + 1);
  }
};

[[noreturn]] void ThrowBadShape(const ShapeContext& shape, const std::string& problem) {
  throw BadInput{shape.Name() + ": " + problem};
}

void RequireEvenNumbersRead(const ShapeContext& shape, bool read, const std::string& problem,
                            std::size_t count, const char* what) {
  if (!read) ThrowBadShape(shape, std::string(what) + ": " + problem);
  if (count % 2 != 0) ThrowBadShape(shape, std::string(what) + ": an odd number of coordinates");
}

// Reads the strict numbers of `text` into `numbers`, straight from the slice.
void ReadShapeNumbers(const ShapeContext& shape, const TextSlice& text, const char* what,
                      std::vector<double>& numbers) {
  std::string problem;
  const bool read = quorin::reading::ReadStrictNumbers(text.data, text.size, numbers, problem);
  RequireEvenNumbersRead(shape, read, problem, numbers.size(), what);
}

// The same, with the digits of the texts of the numbers beside them.
void ReadShapeNumbers(const ShapeContext& shape, const TextSlice& text, const char* what,
                      std::vector<double>& numbers,
                      std::vector<quorin::core::PlainDecimal>& as_read) {
  std::string problem;
  const bool read =
      quorin::reading::ReadStrictNumbers(text.data, text.size, numbers, as_read, problem);
  RequireEvenNumbersRead(shape, read, problem, numbers.size(), what);
}

// Keeps the polygon's buffer, which the next shape reuses.
void ReplaceOutline(Outline& polygon, const Outline& outline) {
  polygon.assign(outline.begin(), outline.end());
}

// The box of the curve itself, for the circles and ellipses, whose vertices
// lie a little outside it; empty for the box of the polygon.
using OwnBox = std::optional<Box>;

void RectanglePolygon(const ShapeContext& shape, Outline& polygon, OwnBox&) {
  std::vector<double>& p = shape.buffers.points;
  std::vector<quorin::core::PlainDecimal>& read = shape.buffers.points_as_read;
  ReadShapeNumbers(shape, shape.fields.points, "points", p, read);
  if (p.size() < 6) ThrowBadShape(shape, "fewer than three corners");
  ReplaceOutline(polygon, RectangleOutline(p[0], p[1], p[4], p[5]));
  // Each corner is made of the two corners' coordinates as read: the digits
  // of the one equal to it (of equal ones, either: they have the same text).
  auto as_read = [&](double value, std::size_t first, std::size_t second) {
    return value == p[first] ? read[first] : read[second];
  };
  shape.buffers.polygon_as_read.clear();
  for (std::size_t i = 0; i < polygon.size(); i += 2) {
    shape.buffers.polygon_as_read.push_back(as_read(polygon[i], 0, 4));
    shape.buffers.polygon_as_read.push_back(as_read(polygon[i + 1], 1, 5));
  }
}

// Reads `text` as exactly one point into `point`.
void ReadOnePoint(const ShapeContext& shape, const TextSlice& text, const char* what,
                  std::vector<double>& point) {
  ReadShapeNumbers(shape, text, what, point);
  if (point.size() != 2) ThrowBadShape(shape, std::string("the ") + what + " is not one point");
}

void CirclePolygon(const ShapeContext& shape, Outline& polygon, OwnBox& box) {
  std::vector<double>& c = shape.buffers.centre;
  ReadOnePoint(shape, shape.fields.center, "centre", c);
  std::vector<double>& p = shape.buffers.points;
  ReadShapeNumbers(shape, shape.fields.points, "points", p);
  if (p.empty()) ThrowBadShape(shape, "no point on the circle");
  const double dx = p[0] - c[0];
  const double dy = p[1] - c[1];
  const double radius = std::hypot(dx, dy);
  ReplaceOutline(polygon, CircleOutline(c[0], c[1], radius, std::atan2(dy, dx)));
  box = EllipseBox(c[0], c[1], radius, radius, 0.0);
}

void PointsPolygon(const ShapeContext& shape, Outline& polygon, OwnBox&) {
  ReadShapeNumbers(shape, shape.fields.points, "points", polygon, shape.buffers.polygon_as_read);
  if (polygon.size() < 6) ThrowBadShape(shape, "fewer than three points");
}

// An ellipse is its centre, its axis (two points across it, or one at its
// end) and its height point: the half axes are half the axis and the height
// point's distance from the centre. Without all three, it goes in with an
// outline of its own of three points or more, else it is left out.
bool EllipsePolygon(const ShapeContext& shape, Outline& polygon, OwnBox& box) {
  const ShapeFields& fields = shape.fields;
  if (fields.center.size == 0 || fields.height_point.size == 0 || fields.axis_points.size == 0) {
    ReadShapeNumbers(shape, fields.points, "points", polygon, shape.buffers.polygon_as_read);
    return polygon.size() >= 6;
  }
  std::vector<double>& c = shape.buffers.centre;
  ReadOnePoint(shape, fields.center, "centre", c);
  std::vector<double>& h = shape.buffers.height;
  ReadOnePoint(shape, fields.height_point, "height point", h);
  std::vector<double>& axis = shape.buffers.points;
  ReadShapeNumbers(shape, fields.axis_points, "axis points", axis);
  if (axis.empty()) ThrowBadShape(shape, "no axis point");
  // From the one axis point's opposite, through the centre, when there is one.
  const bool across = axis.size() >= 4;
  const double from_x = across ? axis[0] : 2.0 * c[0] - axis[0];
  const double from_y = across ? axis[1] : 2.0 * c[1] - axis[1];
  const double to_x = across ? axis[2] : axis[0];
  const double to_y = across ? axis[3] : axis[1];
  const double a = std::hypot(to_x - from_x, to_y - from_y) / 2.0;
  const double b = std::hypot(h[0] - c[0], h[1] - c[1]);
  const double rotation = std::atan2(to_y - from_y, to_x - from_x);
  ReplaceOutline(polygon, EllipseOutline(c[0], c[1], a, b, rotation));
  box = EllipseBox(c[0], c[1], a, b, rotation);
  return true;
}

bool AllFinite(const double* begin, const double* end) {
  return std::all_of(begin, end, [](double value) { return std::isfinite(value); });
}

// The polygon, its box and its area must be finite: coordinates that are
// finite each can still span a box or an area beyond any double.
void RequireFinite(const ShapeContext& shape, const Outline& polygon,
                   const PolygonGeometry& geometry) {
  if (!AllFinite(polygon.data(), polygon.data() + polygon.size())) {
    ThrowBadShape(shape, "the outline is not finite");
  }
  if (!AllFinite(geometry.bbox.data(), geometry.bbox.data() + geometry.bbox.size())) {
    ThrowBadShape(shape, "the box is not finite");
  }
  if (!std::isfinite(geometry.area)) ThrowBadShape(shape, "the area is not finite");
}

// The label's category under the label map; empty when the map drops it.
const std::string& MappedLabel(const std::string& label, const ContributionRules& rules) {
  if (rules.label_map == nullptr) return label;
  const auto mapped = rules.label_map->find(label);
  return mapped == rules.label_map->end() ? label : mapped->second;
}

// Makes the shape's polygon in `polygon`; false when the shape has none and is
// left out.
using MakePolygon = bool (*)(const ShapeContext& shape, Outline& polygon, OwnBox& box);

class ShapeCollector {
 public:
  ShapeCollector(FileContribution& contribution, const ContributionRules& rules)
      : contribution_(contribution), rules_(rules) {}

  void NoteLabelName(const std::string& name) { NoteCategory(MappedLabel(name, rules_)); }

  void Collect(const FlatKindRecords& records, MakePolygon make_polygon) {
    const ShapeFieldPositions positions(*records.keys);
    const char* const kind = records.kind->element;
    for (std::size_t i = 0; i < records.Count(); ++i) {
      const ShapeFields fields = positions.Of(records.Record(i));
      const ShapeContext shape{kind, fields, i, buffers_};
      buffers_.polygon_as_read.clear();
      OwnBox box;
      if (!make_polygon(shape, polygon_, box)) {
        ++contribution_.left_out[kind];
        continue;
      }
      AddShape(shape, polygon_, box);
    }
  }

 private:
  void NoteCategory(const std::string& category) {
    if (!category.empty() && seen_labels_.insert(category).second) {
      contribution_.label_names.push_back(category);
    }
  }

  // The category of the shape's label; empty when the shape is dropped for it.
  std::string CategoryOf(const ShapeContext& shape, const std::string& label) {
    if (label.empty()) ThrowBadShape(shape, "no label");
    const std::string& category = MappedLabel(label, rules_);
    const bool unknown =
        !category.empty() && rules_.pinned != nullptr && rules_.pinned->count(category) == 0;
    if (unknown && !rules_.ignore_unknown) {
      const std::string mapped = &category == &label ? "" : " (mapped to \"" + category + "\")";
      ThrowBadShape(shape, "label \"" + label + "\"" + mapped + " is not among the categories");
    }
    if (category.empty() || unknown) {
      ++contribution_.dropped[label];
      return std::string();
    }
    return category;
  }

  void Warn(const ShapeContext& shape, const std::string& message) {
    contribution_.warnings.push_back(shape.Name() + ": " + message);
  }

  // The polygon's box and area after the geometry checks, the polygon cut to
  // the image with clipping; nothing when the shape is left out for them.
  std::optional<PolygonGeometry> CheckedGeometry(const ShapeContext& shape, Outline& polygon,
                                                 const OwnBox& box) {
    PolygonGeometry geometry = GeometryOfOutline(polygon);
    if (box) geometry.bbox = *box;
    RequireFinite(shape, polygon, geometry);
    const auto width = static_cast<double>(contribution_.width);
    const auto height = static_cast<double>(contribution_.height);
    try {
      if (HasNoArea(polygon, geometry.bbox)) {
        Warn(shape, "has no area (its points lie on one line or coincide); left out");
        return std::nullopt;
      }
      if (const std::optional<double> area = MaskAreaIfCrossing(polygon)) {
        geometry.area = *area;
        Warn(shape, "crosses itself; its area is the area its mask covers");
      }
      if (!ReachesOutsideImage(geometry.bbox, width, height)) return geometry;
      if (!rules_.clip) {
        Warn(shape, "reaches more than one pixel outside the image");
        return geometry;
      }
      ClippedPolygon clipped = ClipToImage(polygon, width, height);
      if (clipped.polygon.empty() || HasNoArea(clipped.polygon, clipped.geometry.bbox)) {
        Warn(shape, "lies outside the image; left out");
        return std::nullopt;
      }
      Warn(shape, "reaches more than one pixel outside the image; clipped to it");
      polygon = std::move(clipped.polygon);
      buffers_.polygon_as_read.clear();
      return clipped.geometry;
    } catch (const std::invalid_argument& error) {
      ThrowBadShape(shape, error.what());
    } catch (const PolygonTooComplex& error) {
      ThrowBadShape(shape, error.what());
    }
  }

  void AddShape(const ShapeContext& shape, Outline& polygon, const OwnBox& box) {
    const ShapeFields& fields = shape.fields;
    ShapeContribution entry;
    entry.kind = shape.kind;
    const std::string label = TextOf(fields.label);
    entry.label = CategoryOf(shape, label);
    if (entry.label.empty()) return;
    // The category is the label itself unless the label map names another.
    const bool valid_texts = IsValidUtf8(fields.label) && IsValidUtf8(fields.index) &&
                             IsValidUtf8(fields.color) && IsValidUtf8(fields.description) &&
                             (entry.label == label || IsValidUtf8(entry.label));
    if (!valid_texts) ThrowBadShape(shape, "text is not valid UTF-8");
    if (fields.mask_id.data != nullptr) {
      if (!IsValidUtf8(fields.mask_id)) ThrowBadShape(shape, "mask index is not valid UTF-8");
      entry.mask_index = TextOf(fields.mask_id);
    }
    const std::optional<PolygonGeometry> geometry = CheckedGeometry(shape, polygon, box);
    if (!geometry) return;
    entry.index = TextOf(fields.index);
    entry.color = TextOf(fields.color);
    entry.description = TextOf(fields.description);
    std::vector<double>& numbers = contribution_.numbers;
    entry.numbers_begin = numbers.size();
    entry.polygon_size = polygon.size();
    numbers.insert(numbers.end(), polygon.begin(), polygon.end());
    numbers.insert(numbers.end(), geometry->bbox.begin(), geometry->bbox.end());
    numbers.push_back(geometry->area);
    NoteDigitsAsRead(polygon);
    const auto [slot, added] = label_slots_.try_emplace(entry.label, contribution_.labels.size());
    if (added) {
      // A category that a shape took before has been noted already.
      NoteCategory(entry.label);
      contribution_.labels.push_back(entry.label);
    }
    contribution_.label_of_shape.push_back(slot->second);
    contribution_.shapes.push_back(std::move(entry));
  }

  // Keeps FileContribution::numbers_as_read beside the numbers just added:
  // when the polygon is made of numbers as read, their digits, and those of
  // the box from the vertices that bound it (the corner's own, the sizes'
  // the differences of the two sides'); none for the rest. The writer takes
  // each only where it is its number's value.
  void NoteDigitsAsRead(const Outline& polygon) {
    std::vector<quorin::core::PlainDecimal>& as_read = contribution_.numbers_as_read;
    const std::vector<quorin::core::PlainDecimal>& digits = buffers_.polygon_as_read;
    const std::size_t begin = as_read.size();
    as_read.resize(contribution_.numbers.size());
    if (digits.size() != polygon.size() || polygon.empty()) return;
    std::copy(digits.begin(), digits.end(), as_read.begin() + static_cast<std::ptrdiff_t>(begin));
    // The places of the least x, the greatest x, the least y and the greatest y.
    std::array<std::size_t, 4> bounds{0, 0, 1, 1};
    std::array<double, 4> bound{polygon[0], polygon[0], polygon[1], polygon[1]};
    for (std::size_t i = 2; i + 1 < polygon.size(); i += 2) {
      const double x = polygon[i];
      const double y = polygon[i + 1];
      if (x < bound[0]) bound[0] = x, bounds[0] = i;
      if (x > bound[1]) bound[1] = x, bounds[1] = i;
      if (y < bound[2]) bound[2] = y, bounds[2] = i + 1;
      if (y > bound[3]) bound[3] = y, bounds[3] = i + 1;
    }
    using quorin::core::PlainDecimal;
    PlainDecimal* const box = as_read.data() + begin + polygon.size();
    box[0] = digits[bounds[0]];
    box[1] = digits[bounds[2]];
    box[2] = PlainDecimal::Difference(digits[bounds[1]], digits[bounds[0]]);
    box[3] = PlainDecimal::Difference(digits[bounds[3]], digits[bounds[2]]);
  }

  FileContribution& contribution_;
  const ContributionRules& rules_;
  std::set<std::string> seen_labels_;
  std::map<std::string, std::size_t> label_slots_;
  NumberBuffers buffers_;
  Outline polygon_;
};

template <void (*make_polygon)(const ShapeContext&, Outline&, OwnBox&)>
bool Required(const ShapeContext& shape, Outline& polygon, OwnBox& box) {
  make_polygon(shape, polygon, box);
  return true;
}

// The kinds that go into the data set, in the order in which a file's shapes
// do. Every other kind has no COCO segmentation; the report counts those.
struct AreaKind {
  quorin::reading::Kind kind;
  MakePolygon make_polygon;
};

const AreaKind kAreaKinds[] = {
    {quorin::reading::Kind::kRectangle, &Required<&RectanglePolygon>},
    {quorin::reading::Kind::kCircle, &Required<&CirclePolygon>},
    {quorin::reading::Kind::kEllipse, &EllipsePolygon},
    {quorin::reading::Kind::kPolygon, &Required<&PointsPolygon>},
    {quorin::reading::Kind::kFreehandContour, &Required<&PointsPolygon>}};

constexpr std::size_t kAreaKindCount = sizeof kAreaKinds / sizeof kAreaKinds[0];

// Never destroyed, as the reading's own tables: a worker may outlive the
// process's static objects.
const std::vector<quorin::reading::Kind>& AreaKindList() {
  static const std::vector<quorin::reading::Kind>& kinds =
      *new std::vector<quorin::reading::Kind>([] {
        std::vector<quorin::reading::Kind> listed;
        for (const AreaKind& area_kind : kAreaKinds) listed.push_back(area_kind.kind);
        return listed;
      }());
  return kinds;
}

// A LabelType and its LabelColor.
struct LabelEntry {
  const char* type;
  const char* color;
};

// Every Label directly below each LabelList, as ParseLabelList reads them.
void NoteLabelTypes(const pugi::xml_node& element, std::vector<LabelEntry>& label_types) {
  if (!quorin::reading::HasName(element, "LabelList")) return;
  quorin::reading::ForEachChildElement(
      element, "Label", [&label_types](const pugi::xml_node& label) {
        label_types.push_back(
            {label.attribute("LabelType").value(), label.attribute("LabelColor").value()});
      });
}

// "#rgb" or "#rrggbb" (blanks around it aside) as "#rrggbb" in lower case;
// empty for any other text.
std::string HexColor(std::string_view text) {
  const std::string trimmed = TrimBlanks(std::string(text));
  const bool digits = trimmed.size() > 1 && trimmed[0] == '#' &&
                      trimmed.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
  if (!digits || (trimmed.size() != 4 && trimmed.size() != 7)) return std::string();
  std::string color = "#";
  for (std::size_t i = 1; i < trimmed.size(); ++i) {
    const char digit = static_cast<char>(std::tolower(static_cast<unsigned char>(trimmed[i])));
    color.append(trimmed.size() == 4 ? 2 : 1, digit);
  }
  return color;
}

// The document is the worker's own: it is given up as it is read.
FileContribution ReadDocument(pugi::xml_document& document, const ContributionRules& rules) {
  FileContribution contribution;
  const AnnotationRecord image = ParseImageInformation(document);
  AnnotationRecord user;
  try {
    user = ParseUserInformation(document);
  } catch (const std::runtime_error&) {
    throw BadInput{"has no User section"};
  }
  contribution.file_name = ValueOr(image, "file_name");
  RequireUtf8(contribution.file_name, "FileName");
  contribution.width = WholeNumber(ValueOr(image, "width"), "Width");
  contribution.height = WholeNumber(ValueOr(image, "height"), "Height");
  contribution.date_captured = ValueOr(user, "time");
  RequireUtf8(contribution.date_captured, "the user's Time");

  // One walk reads the label lists and every kind: the area kinds' records,
  // as their readers give them, and a count of the others. The texts stay in
  // the document's buffer as its nodes are given up.
  std::vector<LabelEntry> label_types;
  FlatAnnotations flat;
  quorin::reading::ReadKindsFlatCountingOthers(
      document, AreaKindList(), flat,
      [&label_types](const pugi::xml_node& element) { NoteLabelTypes(element, label_types); });

  ShapeCollector shapes(contribution, rules);
  for (const LabelEntry& label : label_types) {
    const std::string name = label.type;
    RequireUtf8(name, "a LabelType");
    shapes.NoteLabelName(name);
    std::string color = HexColor(label.color);
    const std::string& category = MappedLabel(name, rules);
    if (!color.empty() && !category.empty()) {
      contribution.label_colors.emplace_back(category, std::move(color));
    }
  }
  for (const quorin::reading::KindCount& counted : flat.counted) {
    if (counted.count > 0) contribution.left_out[counted.kind->element] += counted.count;
  }
  std::size_t records = 0;
  for (const FlatKindRecords& kind : flat.kinds) records += kind.Count();
  contribution.shapes.reserve(records);
  contribution.label_of_shape.reserve(records);
  for (std::size_t i = 0; i < kAreaKindCount; ++i) {
    shapes.Collect(flat.kinds[i], kAreaKinds[i].make_polygon);
  }
  return contribution;
}

// Applies the placement to the image that the file's <FileName> names, by
// the rule stated beside FilePlacement.
void PlaceImage(FileContribution& contribution, const FilePlacement& placement) {
  const std::string base = ImageBaseName(contribution.file_name);
  if (base.empty()) {
    throw BadInput{"FileName \"" + contribution.file_name + "\" names no image"};
  }
  contribution.file_name = JoinedPath(placement.image_prefix, base);
  RequireUtf8(contribution.file_name, "the image's path " + contribution.file_name);
  // Only a name to show: a path that is not UTF-8 is shown with its bytes escaped.
  contribution.annotation_file = EscapedUtf8(placement.annotation_file);
  contribution.image_path = JoinedPath(placement.image_folder, base);
  contribution.tree_name = JoinedPath(placement.tree_prefix, base);
  contribution.split = placement.split;
  if (!placement.group.empty()) contribution.group = EscapedUtf8(placement.group);
}

}  // namespace

std::string JoinedPath(const std::string& folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path += folder;
  if (!folder.empty() && folder.back() != '/') path += '/';
  path += name;
  return path;
}

FileOutcome ReadAnnotationFile(const std::string& path, const ContributionRules& rules,
                               const FilePlacement* placement) {
  FileOutcome outcome;
  quorin::reading::LoadingOptions quiet;
  quiet.print_path = false;
  pugi::xml_parse_result loaded;
  quorin::reading::LoadProblem problem;
  // Loaded as the readers' path forms load, in this worker thread's buffer.
  quorin::reading::LoadedDocument file(path, quiet, loaded, problem);
  pugi::xml_document& document = file.document();
  if (!loaded) {
    // A file that is there but not well-formed XML is placed by line and
    // column, as an editor shows them.
    outcome.line = problem.line;
    outcome.column = problem.column;
    outcome.reason = problem.line > 0 ? std::string(loaded.description())
                                      : std::string("does not load: ") + loaded.description();
    return outcome;
  }
  try {
    outcome.contribution = ReadDocument(document, rules);
    if (placement != nullptr) PlaceImage(outcome.contribution, *placement);
    outcome.usable = true;
  } catch (const BadInput& bad) {
    outcome.reason = bad.reason;
  }
  return outcome;
}

}  // namespace quorin::dataset

std::string ImageBaseName(const std::string& file_name) {
  const std::size_t separator = file_name.find_last_of("/\\");
  std::string base = separator == std::string::npos ? file_name : file_name.substr(separator + 1);
  if (base == "." || base == "..") base.clear();
  return base;
}
