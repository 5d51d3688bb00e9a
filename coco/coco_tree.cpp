// The JSON tree rendering of the COCO content, for native callers.

#include <cstdint>
#include <utility>
#include <vector>

#include "coco/coco_content.h"
#include "coco/coco_export.h"
#include "coco/coco_layout.h"

// ContentOf in coco_text.cpp clears and refills this table, numbering labels from 1. A repeated
// label ends with its last id: A, B, A leaves A at 3 and B at 2.
std::map<std::string, int> CategoryIdTable;

namespace {

using nlohmann::ordered_json;

// Takes the calls of the JSON text writer and builds the tree that a dump
// would print as that text.
class JsonTreeBuilder {
 public:
  // The value made becomes `root`.
  explicit JsonTreeBuilder(ordered_json& root) : open_{&root} {}

  // Opens the stored element, not a copy. The pointer stays good because the parent takes no
  // further element until this child is closed and popped.
  void BeginObject() { open_.push_back(&Place(ordered_json::object())); }
  void BeginArray() { open_.push_back(&Place(ordered_json::array())); }
  void EndObject() { open_.pop_back(); }
  void EndArray() { open_.pop_back(); }
  // Keeps only the pointer, so the text must live until the next value is placed. A nested object
  // may overwrite it, since its own key was used when it was opened.
  void Key(const char* key) { key_ = key; }
  void String(const std::string& value) { Place(value); }
  void Number(double value) { Place(value); }
  void Integer(std::int64_t value) { Place(value); }
  void Null() { Place(nullptr); }
  void Numbers(const double* begin, const double* end) {
    Place(ordered_json(std::vector<double>(begin, end)));
  }

 private:
  // Puts the value where the innermost open container wants it and returns the stored element.
  // From a null root, BeginObject, Key("id"), Integer(1) first makes the root an object, then sets
  // its "id" to 1.
  ordered_json& Place(ordered_json value) {
    ordered_json& container = *open_.back();
    if (container.is_object()) return container[key_] = std::move(value);
    if (container.is_array()) {
      container.push_back(std::move(value));
      return container.back();
    }
    return container = std::move(value);  // the root
  }

  // Not owned. The bottom pointer is the root and stays when the outermost container ends.
  std::vector<ordered_json*> open_;
  const char* key_ = "";
};

using ShapeOf =
    quorin::coco::ShapeEntry (quorin::coco::ShapeResolver::*)(const quorin::coco::RawShape&);

// Each entry is appended (as push_back appends: a null target becomes an
// array) as soon as it is made, so that after a failure the caller's array
// holds the entries before it.
void AppendShapeEntries(const std::vector<quorin::coco::RawShape>& shapes, ShapeOf shape_of,
                        ordered_json& annotations, int& next_id) {
  // One buffer for the whole list. It must keep a shape's numbers until WriteShapeEntry has read
  // them, so it is cleared only at the start of the next round.
  std::vector<double> numbers;
  for (const quorin::coco::RawShape& shape : shapes) {
    numbers.clear();
    quorin::coco::ShapeResolver resolver(numbers, next_id);
    const quorin::coco::ShapeEntry entry = (resolver.*shape_of)(shape);
    ordered_json value;
    JsonTreeBuilder out(value);
    quorin::coco::WriteShapeEntry(out, entry, numbers);
    annotations.push_back(std::move(value));
    // Handed back through the reference, so numbering runs on across shapes and across calls.
    next_id = resolver.next_id();
  }
}

}  // namespace

// The temporary content lives until the call returns, so its list can be passed by reference.
void GetRectangles(const pugi::xml_document& document, ordered_json& annotations, int& next_id) {
  AppendShapeEntries(quorin::coco::RawContentOf(document).rectangles,
                     &quorin::coco::ShapeResolver::Rectangle, annotations, next_id);
}

void GetCircles(const pugi::xml_document& document, ordered_json& annotations, int& next_id) {
  AppendShapeEntries(quorin::coco::RawContentOf(document).circles,
                     &quorin::coco::ShapeResolver::Circle, annotations, next_id);
}

void GetPolygons(const pugi::xml_document& document, ordered_json& annotations, int& next_id) {
  AppendShapeEntries(quorin::coco::RawContentOf(document).polygons,
                     &quorin::coco::ShapeResolver::Polygon, annotations, next_id);
}

ordered_json GetAnnotations(const pugi::xml_document& document) {
  // A single read serves all three kinds; calling the three functions above would read the
  // document once for each.
  const quorin::coco::RawContent raw = quorin::coco::RawContentOf(document);
  ordered_json annotations = ordered_json::array();
  int next_id = 1;
  AppendShapeEntries(raw.rectangles, &quorin::coco::ShapeResolver::Rectangle, annotations, next_id);
  AppendShapeEntries(raw.circles, &quorin::coco::ShapeResolver::Circle, annotations, next_id);
  AppendShapeEntries(raw.polygons, &quorin::coco::ShapeResolver::Polygon, annotations, next_id);
  return annotations;
}

ordered_json GetMasks(const pugi::xml_document& document) {
  ordered_json masks = ordered_json::array();
  // Naming the member directly keeps the whole temporary alive for the loop.
  for (const quorin::coco::MaskEntry& mask : quorin::coco::RawContentOf(document).masks) {
    ordered_json value;
    JsonTreeBuilder out(value);
    quorin::coco::WriteMaskEntry(out, mask);
    masks.push_back(std::move(value));
  }
  return masks;
}

ordered_json BuildCOCODocument(const pugi::xml_document& document) {
  // Starts null, which makes Place treat the first value as the root itself.
  ordered_json coco;
  JsonTreeBuilder out(coco);
  quorin::coco::WriteCocoDocument(out, quorin::coco::DocumentContent(document));
  return coco;
}
