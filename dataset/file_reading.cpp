/*
 * Turns one annotation XML document into a FileContribution: image data, label names, shapes
 * already serialised, and counts of what was left out. ReadAnnotationFile loads the document and
 * ReadDocument drives the rest, passing each outlined kind through one ShapeCollector with a
 * function that makes its polygon. A problem found on the way is thrown as BadInput, which ends
 * the reading of that file and becomes the outcome's reason, so one bad shape makes the whole file
 * unusable. Left-out kinds are merely counted.
 */
#include "dataset/file_reading.h"

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <utility>

#include <pugixml.hpp>

#include "dataset/dataset_text.h"
#include "dataset/shape_geometry.h"
#include "reading/annotation_reading.h"
#include "reading/internal/document_loading.h"
#include "reading/internal/numbers.h"

namespace quorin::dataset {
namespace {

// Thrown inside this file only; ReadAnnotationFile turns it into the reason.
struct BadInput {
  std::string reason;
};

// A missing key and an empty value look the same to the caller; where the difference matters, the
// record is searched directly, as for mask_id.
std::string ValueOr(const AnnotationRecord& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? std::string() : found->second;
}

// The serialiser refuses text that is not UTF-8; finding it here names the
// file instead of failing the whole build at the end.
bool IsValidUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned code = 0;
    // Leads 0x80 to 0xC1 are refused: they are continuation bytes or could only start an overlong
    // two-byte form. That is why the overlong test below needs no case for length 2.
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
      return false;
    }
    // Must come before the loop below, which reads up to bytes[i + length - 1]; a sequence cut off
    // at the end of the text is invalid.
    if (i + length > size) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (bytes[i + k] & 0x3Fu);
    }
    // Ranges that the lead byte alone cannot rule out. E0 80 80 decodes to 0, below 0x800, so it
    // is overlong; ED A0 80 decodes to 0xD800, a surrogate; F4 90 80 80 decodes to 0x110000, past
    // the last code point.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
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

// Accepts plain digits with blanks around them: " 512 " gives 512, while "-5", "5.0" and "+5"
// throw. Zero is accepted. `element` only names the value in the reason.
std::int64_t WholeNumber(const std::string& text, const char* element) {
  const std::string digits = TrimBlanks(text);
  if (digits.empty()) throw BadInput{std::string("has no ") + element};
  const bool all_digits = digits.find_first_not_of("0123456789") == std::string::npos;
  // At most 15 digits, leading zeros included, so strtoll below cannot overflow and needs no error
  // check.
  if (!all_digits || digits.size() > 15) {
    throw BadInput{std::string(element) + " \"" + text + "\" is not a whole number"};
  }
  return std::strtoll(digits.c_str(), nullptr, 10);
}

// How a shape is named in a reason: by its Index, or by its place among the
// shapes of its kind when it has none.
std::string ShapeName(const char* kind, const AnnotationRecord& record, std::size_t position) {
  const std::string index = ValueOr(record, "index");
  if (!index.empty()) return std::string(kind) + " Index=\"" + index + "\"";
  return std::string(kind) + " number " + std::to_string(position + 1);
}

// What a reason needs to name a shape. `kind` is not owned; it ends up in ShapeEntry::kind, and
// the callers here pass string literals.
struct ShapeContext {
  const char* kind;
  std::string name;
};

[[noreturn]] void ThrowBadShape(const ShapeContext& shape, const std::string& problem) {
  throw BadInput{shape.name + ": " + problem};
}

// The result has an even size, so callers that have checked for one number may read the pair, and
// a size of 6 means three whole points.
std::vector<double> ShapeNumbers(const ShapeContext& shape, const std::string& text,
                                 const char* what) {
  std::string problem;
  std::vector<double> numbers;
  if (!quorin::reading::ReadStrictNumbers(text, numbers, problem)) {
    ThrowBadShape(shape, std::string(what) + ": " + problem);
  }
  if (numbers.size() % 2 != 0) {
    ThrowBadShape(shape, std::string(what) + ": an odd number of coordinates");
  }
  return numbers;
}

Outline RectanglePolygon(const ShapeContext& shape, const AnnotationRecord& record) {
  const std::vector<double> p = ShapeNumbers(shape, ValueOr(record, "points"), "points");
  if (p.size() < 6) ThrowBadShape(shape, "fewer than three corners");
  // The first and third points are taken as opposite corners; the second and any after the third
  // are not used. With 10, 20, 50, 20, 50, 60, 10, 60 the corners are (10, 20) and (50, 60).
  return RectangleOutline(p[0], p[1], p[4], p[5]);
}

Outline CirclePolygon(const ShapeContext& shape, const AnnotationRecord& record) {
  const std::vector<double> c = ShapeNumbers(shape, ValueOr(record, "center"), "centre");
  if (c.size() != 2) ThrowBadShape(shape, "the centre is not one point");
  const std::vector<double> p = ShapeNumbers(shape, ValueOr(record, "points"), "points");
  if (p.empty()) ThrowBadShape(shape, "no point on the circle");
  // The first point gives both the radius and the angle passed on; later points are ignored.
  // Centre (10, 10) and point (13, 14) give dx 3, dy 4, so radius 5 and an angle of about 0.93
  // radians.
  const double dx = p[0] - c[0];
  const double dy = p[1] - c[1];
  return CircleOutline(c[0], c[1], std::hypot(dx, dy), std::atan2(dy, dx));
}

Outline PointsPolygon(const ShapeContext& shape, const AnnotationRecord& record) {
  std::vector<double> p = ShapeNumbers(shape, ValueOr(record, "points"), "points");
  if (p.size() < 6) ThrowBadShape(shape, "fewer than three points");
  return p;
}

// An ellipse goes in only with an outline of its own; nothing else describes
// its shape closely enough.
std::optional<Outline> EllipsePolygon(const ShapeContext& shape, const AnnotationRecord& record) {
  std::vector<double> p = ShapeNumbers(shape, ValueOr(record, "points"), "points");
  // Too few points leaves out just this ellipse, which Collect counts; malformed numbers or an odd
  // count have already thrown above and reject the file.
  if (p.size() < 6) return std::nullopt;
  return p;
}

// Appends shapes and label names to a contribution it does not own; both references must outlive
// it.
class ShapeCollector {
 public:
  ShapeCollector(FileContribution& contribution, const ReadingRules& rules)
      : contribution_(contribution), rules_(rules) {}

  void NoteLabelName(const std::string& name) {
    // The set decides whether a name is new, the vector keeps first-seen order: a label list A, B
    // followed by shapes labelled B, C gives A, B, C.
    if (!name.empty() && seen_labels_.insert(name).second) {
      contribution_.label_names.push_back(name);
    }
  }

  template <typename MakePolygon>
  void Collect(const char* kind, const AnnotationList& records, MakePolygon make_polygon) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      const AnnotationRecord& record = records[i];
      const ShapeContext shape{kind, ShapeName(kind, record, i)};
      // The polygon is made before the entry is checked, so a shape left out here is never tested
      // for its label or its text.
      std::optional<Outline> polygon = make_polygon(shape, record);
      if (!polygon) {
        ++contribution_.left_out[kind];
        continue;
      }
      const ShapeEntry entry = MakeEntry(shape, record, std::move(*polygon));
      contribution_.shapes.push_back(SerializedShape{entry.label, AnnotationTail(entry, rules_.indent)});
    }
  }

 private:
  ShapeEntry MakeEntry(const ShapeContext& shape, const AnnotationRecord& record, Outline polygon) {
    ShapeEntry entry;
    entry.kind = shape.kind;
    entry.label = ValueOr(record, "label");
    if (entry.label.empty()) ThrowBadShape(shape, "no label");
    if (rules_.pinned != nullptr && rules_.pinned->count(entry.label) == 0) {
      ThrowBadShape(shape, "label \"" + entry.label + "\" is not among the categories");
    }
    entry.index = ValueOr(record, "index");
    entry.color = ValueOr(record, "color");
    entry.description = ValueOr(record, "description");
    // Looked up directly so that an absent mask stays nullopt, distinct from one that is present
    // but empty.
    const auto mask = record.find("mask_id");
    if (mask != record.end()) entry.mask_index = mask->second;
    // These checks have to precede AnnotationTail, which Collect calls on the finished entry.
    for (const std::string* text : {&entry.label, &entry.index, &entry.color, &entry.description}) {
      RequireUtf8(*text, shape.name + ": text");
    }
    if (entry.mask_index) RequireUtf8(*entry.mask_index, shape.name + ": mask index");
    ShapeGeometry geometry = GeometryOfOutline(std::move(polygon));
    entry.polygon = std::move(geometry.polygon);
    entry.bbox = geometry.bbox;
    entry.area = geometry.area;
    NoteLabelName(entry.label);
    return entry;
  }

  FileContribution& contribution_;
  const ReadingRules& rules_;
  std::set<std::string> seen_labels_;
};

// Adapts a function that returns a plain Outline to the optional that Collect expects. The result
// is never empty, so such a shape is either added or throws.
template <typename Polygon>
auto Required(Polygon polygon) {
  return [polygon](const ShapeContext& shape, const AnnotationRecord& record) {
    return std::optional<Outline>(polygon(shape, record));
  };
}

// The kinds that COCO has no segmentation for; the report counts them.
const char* const kLeftOutKinds[] = {"PolyLine", "FreehandPolyLine", "PointObject", "Ruler",
                                     "Text",     "ArrowText",        "Line",        "Angle",
                                     "CobbAngle", "Deviation"};

// Needs an entry in `annotations` for each listed kind, even an empty one, since at() throws
// otherwise. Kinds with no shapes get no entry in left_out.
void CountLeftOutKinds(const AnnotationsByType& annotations, FileContribution& contribution) {
  for (const char* kind : kLeftOutKinds) {
    const std::size_t count = annotations.at(kind).size();
    if (count > 0) {
      contribution.left_out[kind] += count;
    }
  }
}

FileContribution ReadDocument(const pugi::xml_document& document, const ReadingRules& rules) {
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

  ShapeCollector shapes(contribution, rules);
  // The label lists are noted before any shape is collected, which puts their names first in
  // label_names.
  for (const AnnotationRecord& label : ParseLabelList(document)) {
    const std::string name = ValueOr(label, "LabelType");
    RequireUtf8(name, "a LabelType");
    shapes.NoteLabelName(name);
  }
  // One walk reads every kind; the lists are those of the single-kind readers.
  const AnnotationsByType annotations = GetAllAnnotations(document);
  // The order of these calls is the order of the shapes in the contribution: all rectangles first,
  // then circles, and so on, not the order in the document.
  shapes.Collect("Rectangle", annotations.at("Rectangle"), Required(&RectanglePolygon));
  shapes.Collect("Circle", annotations.at("Circle"), Required(&CirclePolygon));
  shapes.Collect("Ellipse", annotations.at("Ellipse"), &EllipsePolygon);
  shapes.Collect("Polygon", annotations.at("Polygon"), Required(&PointsPolygon));
  shapes.Collect("FreehandContour", annotations.at("FreehandContour"), Required(&PointsPolygon));
  CountLeftOutKinds(annotations, contribution);
  return contribution;
}

}  // namespace

FileOutcome ReadAnnotationFile(const std::string& path, const ReadingRules& rules) {
  FileOutcome outcome;
  pugi::xml_document document;
  quorin::reading::LoadingOptions quiet;
  quiet.print_path = false;
  const pugi::xml_parse_result loaded = quorin::reading::LoadDocumentInto(path, quiet, document);
  if (!loaded) {
    outcome.reason = std::string("does not load: ") + loaded.description();
    return outcome;
  }
  try {
    // Assigned only once ReadDocument has returned, so after a BadInput the contribution stays
    // empty and usable stays false. Exceptions of other types pass on to the caller.
    outcome.contribution = ReadDocument(document, rules);
    outcome.usable = true;
  } catch (const BadInput& bad) {
    outcome.reason = bad.reason;
  }
  return outcome;
}

}  // namespace quorin::dataset
