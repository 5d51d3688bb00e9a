/*
 * Builds the JSON annotation entries for rectangles, circles and polygons from their parsed
 * records. The three kinds share one loop, which takes a geometry function and the key for the
 * mask, and appends to the caller's array while counting up the caller's id. Category ids come
 * from the global table, which has to be filled before shapes are converted. A bad shape ends the
 * conversion with an exception, and the entries made before it stay in the array.
 */
#include <stdexcept>
#include <string>
#include <utility>

#include "coco/coco_export.h"
#include "coco/shape_geometry.h"
#include "reading/annotation_reading.h"

std::map<std::string, int> CategoryIdTable;

namespace {

using nlohmann::ordered_json;
using quorin::coco::ShapeGeometry;

// The message of every failed lookup of the export, whatever the container.
const char* const kInvalidKey = "invalid map<K, T> key";

// The returned reference points into the record, so the record must outlive its use.
const std::string& RequiredValue(const AnnotationRecord& record, const std::string& key) {
  const auto found = record.find(key);
  if (found == record.end()) {
    throw std::out_of_range(kInvalidKey);
  }
  return found->second;
}

// Looks up with find because operator[] would add an unknown label with id 0 instead of failing.
int CategoryIdOf(const std::string& label) {
  const auto found = CategoryIdTable.find(label);
  if (found == CategoryIdTable.end()) {
    throw std::out_of_range(kInvalidKey);
  }
  return found->second;
}

// A missing index is no error here: the text only serves the messages about too few coordinates.
std::string IndexOf(const AnnotationRecord& record) {
  const auto found = record.find("index");
  return found == record.end() ? std::string() : found->second;
}

ShapeGeometry RectangleOf(const AnnotationRecord& record, const std::vector<double>& p) {
  return quorin::coco::RectangleGeometry(IndexOf(record), p);
}

ShapeGeometry CircleOf(const AnnotationRecord& record, const std::vector<double>& p) {
  // Declared outside the callback because CircleGeometry goes on using the returned reference
  // after the callback has ended.
  std::vector<double> centre;
  return quorin::coco::CircleGeometry(IndexOf(record), p, [&]() -> const std::vector<double>& {
    centre = ParsePoints(RequiredValue(record, "center"));
    return centre;
  });
}

ShapeGeometry PolygonOf(const AnnotationRecord& record, const std::vector<double>& p) {
  return quorin::coco::PolygonGeometry(IndexOf(record), p);
}

using GeometryOf = ShapeGeometry (*)(const AnnotationRecord&, const std::vector<double>&);

void AppendShapeEntries(const AnnotationList& records, GeometryOf geometry_of, const char* mask_key,
                        ordered_json& annotations, int& next_id) {
  for (const AnnotationRecord& record : records) {
    const std::vector<double> points = ParsePoints(RequiredValue(record, "points"));
    ShapeGeometry geometry = geometry_of(record, points);
    // Comes after the geometry, so a shape with both too few points and an unknown label reports
    // the points.
    const int category_id = CategoryIdOf(RequiredValue(record, "label"));

    ordered_json segmentation = ordered_json::array();
    // The outline goes in as one element, giving a list of lists: [[x0, y0, ...]].
    segmentation.push_back(std::move(geometry.outline));
    ordered_json entry;
    entry["id"] = next_id;
    entry["image_id"] = 1;
    entry["category_id"] = category_id;
    entry["segmentation"] = std::move(segmentation);
    entry["bbox"] = geometry.box;
    if (geometry.area) {
      entry["area"] = *geometry.area;
    } else {
      entry["area"] = nullptr;
    }
    entry["iscrowd"] = 0;
    // The record's key is the same for all kinds; only the written key differs. Without a mask the
    // member is left out, not set to null.
    const auto mask = record.find("mask_id");
    if (mask != record.end()) {
      entry[mask_key] = mask->second;
    }
    annotations.push_back(std::move(entry));
    // Moves on only after the append, so after a failure it still holds the id of the entry that
    // was not made.
    ++next_id;
  }
}

}  // namespace

void GetRectangles(const pugi::xml_document& document, ordered_json& annotations, int& next_id) {
  AppendShapeEntries(ParseRectangleAnnotations(document), RectangleOf, "mask_id", annotations,
                     next_id);
}

void GetCircles(const pugi::xml_document& document, ordered_json& annotations, int& next_id) {
  AppendShapeEntries(ParseCircleAnnotations(document), CircleOf, "mask_id", annotations,
                     next_id);
}

// Polygon entries name their mask "maskId", unlike rectangles and circles;
// existing consumers of the files read it under that key.
void GetPolygons(const pugi::xml_document& document, ordered_json& annotations, int& next_id) {
  AppendShapeEntries(ParsePolygonAnnotations(document), PolygonOf, "maskId", annotations,
                     next_id);
}

ordered_json GetAnnotations(const pugi::xml_document& document) {
  ordered_json annotations = ordered_json::array();
  // Ids run on across the kinds: after two rectangles and one circle, the first polygon gets 4.
  int next_id = 1;
  GetRectangles(document, annotations, next_id);
  GetCircles(document, annotations, next_id);
  GetPolygons(document, annotations, next_id);
  return annotations;
}
