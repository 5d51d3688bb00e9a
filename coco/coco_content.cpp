/*
 * Builds the content of a COCO document in two stages. A walk over the XML first copies the texts
 * that the conversion needs into raw records that do not refer to the nodes, so the document can
 * be released. ContentOf then refills the shared CategoryIdTable from the labels and has
 * ShapeResolver parse each shape's numbers, check its geometry and look up its category. The table
 * has to be filled before the first shape is resolved, and because it is global, two conversions
 * must not overlap.
 */
#include "coco/coco_content.h"

#include <stdexcept>
#include <utility>

#include "coco/coco_export.h"
#include "coco/shape_geometry.h"
#include "core/local_time.h"
#include "reading/annotation_reading.h"
#include "reading/internal/annotation_kinds.h"
#include "reading/internal/document_loading.h"
#include "reading/internal/element_walk.h"
#include "reading/internal/numbers.h"

namespace quorin::coco {
namespace {

using quorin::reading::HasName;
using quorin::reading::TextOf;

// The message of every failed lookup of the export, whatever the container.
const char* const kInvalidKey = "invalid map<K, T> key";

// Only the direct parent counts as the shape's mask. An absent attribute reads as an empty text,
// so in_mask, not the mask text, tells whether there is a mask: a Mask without an Index still
// gives its shapes a mask member.
RawShape RawShapeOf(const pugi::xml_node& element, bool with_center) {
  RawShape shape;
  // The shape's "points" value, as its reader joins it.
  quorin::reading::JoinDirectPointTexts(element, quorin::reading::kDirectPoints, shape.points);
  if (with_center) {
    shape.center = TextOf(quorin::reading::FirstChildElement(element, "Center"));
  }
  shape.label = element.attribute("Label").value();
  shape.index = element.attribute("Index").value();
  const pugi::xml_node parent = element.parent();
  if (HasName(parent, "Mask")) {
    shape.in_mask = true;
    shape.mask = parent.attribute("Index").value();
  }
  return shape;
}

// Copies out what the conversion reads from one element.
class RawCollector {
 public:
  void Element(const pugi::xml_node& element) {
    // An element name is never a null pointer in pugixml, at worst an empty text, whose first
    // character is the terminator and lands in the default case.
    switch (element.name()[0]) {
      case 'L':
        if (HasName(element, "LabelList")) {
          quorin::reading::ForEachChildElement(
              element, "Label", [this](const pugi::xml_node& label) {
                // A Label without a LabelType is kept as an empty name, so it still takes up a
                // category id and the ids of the labels after it do not shift.
                raw_.label_types.emplace_back(label.attribute("LabelType").value());
              });
        }
        break;
      case 'M':
        if (HasName(element, "Mask")) {
          raw_.masks.push_back({element.attribute("Description").value(),
                                element.attribute("Index").value(),
                                element.attribute("Color").value()});
        }
        break;
      case 'R':
        if (HasName(element, "Rectangle")) raw_.rectangles.push_back(RawShapeOf(element, false));
        break;
      case 'C':
        if (HasName(element, "Circle")) raw_.circles.push_back(RawShapeOf(element, true));
        break;
      case 'P':
        if (HasName(element, "Polygon")) raw_.polygons.push_back(RawShapeOf(element, false));
        break;
      default:
        break;
    }
  }

  // Call this once, after the walk: it moves the records out of the collector.
  RawContent Take() { return std::move(raw_); }

 private:
  RawContent raw_;
};

// Returns the caller's own buffer, which saves an allocation per shape. The result holds only
// until the next call with the same buffer.
std::vector<double>& NumbersOf(const std::string& text, std::vector<double>& values) {
  values.clear();
  quorin::reading::AppendParsedPoints(text, values);
  return values;
}

int CategoryIdOf(const std::string& label) {
  const auto found = CategoryIdTable.find(label);
  // Uses find because operator[] would add an unknown label to the table with id 0 instead of
  // failing.
  if (found == CategoryIdTable.end()) {
    throw std::out_of_range(kInvalidKey);
  }
  return found->second;
}

// The category is looked up once the geometry has passed its checks.
ShapeEntry EntryOf(const RawShape& shape, const char* mask_key, const ShapeGeometry& geometry,
                   std::vector<double>& numbers, int id) {
  ShapeEntry entry;
  // Looked up before anything is appended, so an unknown label leaves the numbers as they were.
  entry.category_id = CategoryIdOf(shape.label);
  entry.id = id;
  // An offset rather than a pointer, since later insertions may reallocate the vector. With 20
  // numbers already present and an outline of 8, the outline starts at 20, the box at 28 and the
  // area, if there is one, at 32.
  entry.numbers_begin = numbers.size();
  entry.outline_size = geometry.outline.size();
  numbers.insert(numbers.end(), geometry.outline.begin(), geometry.outline.end());
  numbers.insert(numbers.end(), geometry.box.begin(), geometry.box.end());
  entry.has_area = geometry.area.has_value();
  if (entry.has_area) numbers.push_back(*geometry.area);
  if (shape.in_mask) {
    entry.mask_key = mask_key;
    entry.mask = shape.mask;
  }
  return entry;
}

// Starts the category table afresh, so that no label of an earlier file can
// resolve an annotation of this one.
std::vector<std::string> CategoriesFromLabels(std::vector<std::string>&& label_types) {
  CategoryIdTable.clear();
  int id = 1;
  for (const std::string& name : label_types) {
    // A repeated name keeps its last id, while the list of names keeps every occurrence: A, B, A
    // gives A the id 3 and B the id 2.
    CategoryIdTable[name] = id++;
  }
  return std::move(label_types);
}

FileContent ContentOf(AnnotationRecord image, AnnotationRecord user, RawContent raw) {
  FileContent content;
  content.image = std::move(image);
  content.user = std::move(user);
  content.year = GetCurrentYear();
  content.date = GetCurrentDateFormatted();
  content.category_names = CategoriesFromLabels(std::move(raw.label_types));
  content.masks = std::move(raw.masks);
  // One resolver serves all three loops, so ids run on across the kinds: after two rectangles and
  // one circle, the first polygon gets id 4.
  ShapeResolver shapes(content.numbers, 1);
  for (const RawShape& shape : raw.rectangles) content.shapes.push_back(shapes.Rectangle(shape));
  for (const RawShape& shape : raw.circles) content.shapes.push_back(shapes.Circle(shape));
  for (const RawShape& shape : raw.polygons) content.shapes.push_back(shapes.Polygon(shape));
  return content;
}

}  // namespace

RawContent RawContentOf(const pugi::xml_document& document) {
  RawCollector collector;
  quorin::reading::ForEachElementBelow(
      document, [&collector](const pugi::xml_node& element) { collector.Element(element); });
  return collector.Take();
}

ShapeEntry ShapeResolver::Rectangle(const RawShape& shape) {
  const ShapeGeometry geometry = RectangleGeometry(shape.index, NumbersOf(shape.points, points_));
  return EntryOf(shape, "mask_id", geometry, numbers_, next_id_++);
}

// The centre is read only once the points have passed their check.
ShapeEntry ShapeResolver::Circle(const RawShape& shape) {
  const std::vector<double>& p = NumbersOf(shape.points, points_);
  // The points and the centre need separate buffers, because p still refers to points_ when the
  // centre is parsed.
  const ShapeGeometry geometry = CircleGeometry(
      shape.index, p,
      [&]() -> const std::vector<double>& { return NumbersOf(shape.center, centre_); });
  return EntryOf(shape, "mask_id", geometry, numbers_, next_id_++);
}

// Polygon entries name their mask "maskId", unlike rectangles and circles;
// existing consumers of the files read it under that key.
ShapeEntry ShapeResolver::Polygon(const RawShape& shape) {
  const ShapeGeometry geometry = PolygonGeometry(shape.index, NumbersOf(shape.points, points_));
  return EntryOf(shape, "maskId", geometry, numbers_, next_id_++);
}

FileContent DocumentContent(const pugi::xml_document& document) {
  // Named locals fix the order of the two reads. As arguments of one call they could be evaluated
  // in either order, which would change the failure reported when both fail.
  AnnotationRecord image = ParseImageInformation(document);
  AnnotationRecord user = ParseUserInformation(document);
  return ContentOf(std::move(image), std::move(user), RawContentOf(document));
}

// One walk copies out what the conversion reads, of the file read in pieces
// (or of its document, given up behind the walk, where it cannot be): a large
// file's copies then never meet all of its nodes.
FileContent FileContentOf(const std::string& xml_path) {
  quorin::reading::PieceReader reader(xml_path, &quorin::reading::ReadersReadElementNamed);
  {
    // This scope ends before the fallback below, so whatever an unfinished walk has collected is
    // dropped and nothing is counted twice.
    bool image = false;
    bool user = false;
    AnnotationRecord image_record;
    AnnotationRecord user_record;
    RawCollector collector;
    const bool read =
        quorin::reading::ForEachElementInPieces(reader, [&](const pugi::xml_node& element) {
          // The flag lets only the first such section supply the record; later ones still pass
          // through the collector.
          if (!image && HasName(element, quorin::reading::kImageInformationSection)) {
            image = true;
            image_record = quorin::reading::ImageInformationOf(element);
          }
          if (!user && HasName(element, quorin::reading::kUserSection)) {
            user = true;
            user_record = quorin::reading::UserInformationOf(element);
          }
          collector.Element(element);
        });
    if (read) {
      // A section that was not met is read from an empty node, so its absence is handled by the
      // same reader, the image before the user.
      if (!image) image_record = quorin::reading::ImageInformationOf(pugi::xml_node());
      if (!user) user_record = quorin::reading::UserInformationOf(pugi::xml_node());
      return ContentOf(std::move(image_record), std::move(user_record), collector.Take());
    }
  }
  AnnotationRecord image;
  AnnotationRecord user;
  RawContent raw;
  {
    quorin::reading::DocumentForReading loaded(xml_path, quorin::reading::LoadingAgain(), reader);
    pugi::xml_document& document = loaded.document();
    // Both sections are read before the walk, which releases subtrees as it goes.
    image = ParseImageInformation(document);
    user = ParseUserInformation(document);
    RawCollector collector;
    quorin::reading::ForEachElementReleasingSubtrees(
        document, [&collector](const pugi::xml_node& element) { collector.Element(element); });
    raw = collector.Take();
  }
  return ContentOf(std::move(image), std::move(user), std::move(raw));
}

}  // namespace quorin::coco

// tm_year counts from 1900, so 126 gives 2026.
std::string GetCurrentYear() { return std::to_string(quorin::core::LocalTimeNow().tm_year + 1900); }

std::string GetCurrentDateFormatted() {
  return quorin::core::FormattedTime(quorin::core::LocalTimeNow(), "%Y/%m/%d");
}
