#include <stdexcept>
#include <string>
#include <utility>

#include "coco/coco_export.h"
#include "reading/annotation_reading.h"

std::map<std::string, int> CategoryIdTable;

namespace {

using nlohmann::ordered_json;

// The message of every failed lookup of the export, whatever the container.
const char* const kInvalidKey = "invalid map<K, T> key";

const std::string& RequiredValue(const AnnotationRecord& record, const std::string& key) {
  const auto found = record.find(key);
  if (found == record.end()) {
    throw std::out_of_range(kInvalidKey);
  }
  return found->second;
}

int CategoryIdOf(const std::string& label) {
  const auto found = CategoryIdTable.find(label);
  if (found == CategoryIdTable.end()) {
    throw std::out_of_range(kInvalidKey);
  }
  return found->second;
}

std::string IndexOf(const AnnotationRecord& record) {
  const auto found = record.find("index");
  return found == record.end() ? std::string() : found->second;
}

void RequireCoordinates(const char* kind, const AnnotationRecord& record, const char* what,
                        std::size_t count, std::size_t needed) {
  if (count < needed) {
    throw std::invalid_argument(std::string(kind) + " with Index " + IndexOf(record) + " has " +
                                what + std::to_string(count) + " coordinates; at least " +
                                std::to_string(needed) + " are needed");
  }
}

struct ShapeGeometry {
  std::vector<double> outline;
  std::vector<double> box;  // left x, top y, width, height
  ordered_json area;
};

// The first and third corners span the rectangle; the other two are not read.
ShapeGeometry RectangleGeometry(const AnnotationRecord& record, const std::vector<double>& p) {
  RequireCoordinates("Rectangle", record, "", p.size(), 6);
  const double x0 = p[0], y0 = p[1], x2 = p[4], y2 = p[5];
  const double width = x2 - x0;
  const double height = y2 - y0;
  return {{x0, y0, x2, y0, x2, y2, x0, y2, x0, y0}, {x0, y0, width, height}, width * height};
}

// The radius is the horizontal distance from the first point to the centre.
ShapeGeometry CircleGeometry(const AnnotationRecord& record, const std::vector<double>& p) {
  RequireCoordinates("Circle", record, "", p.size(), 1);
  const std::vector<double> c = ParsePoints(RequiredValue(record, "center"));
  RequireCoordinates("Circle", record, "a center of ", c.size(), 2);
  const double r = c[0] - p[0];
  return {p, {c[0] - r, c[1] - r, r + r, r + r}, nullptr};
}

// The area is that of the polygon's bounding box.
ShapeGeometry PolygonGeometry(const AnnotationRecord& record, const std::vector<double>& p) {
  RequireCoordinates("Polygon", record, "", p.size(), 2);
  std::vector<double> ring = p;
  ring.push_back(p[0]);
  ring.push_back(p[1]);
  const std::vector<double> extent = CalculateBoundingBox(p);
  const double width = extent[2] - extent[0];
  const double height = extent[3] - extent[1];
  return {std::move(ring), {extent[0], extent[1], width, height}, width * height};
}

using GeometryOf = ShapeGeometry (*)(const AnnotationRecord&, const std::vector<double>&);

void AppendShapeEntries(const AnnotationList& records, GeometryOf geometry_of, const char* mask_key,
                        ordered_json& annotations, int& next_id) {
  for (const AnnotationRecord& record : records) {
    const std::vector<double> points = ParsePoints(RequiredValue(record, "points"));
    ShapeGeometry geometry = geometry_of(record, points);
    const int category_id = CategoryIdOf(RequiredValue(record, "label"));

    ordered_json segmentation = ordered_json::array();
    segmentation.push_back(std::move(geometry.outline));
    ordered_json entry;
    entry["id"] = next_id;
    entry["image_id"] = 1;
    entry["category_id"] = category_id;
    entry["segmentation"] = std::move(segmentation);
    entry["bbox"] = std::move(geometry.box);
    entry["area"] = std::move(geometry.area);
    entry["iscrowd"] = 0;
    const auto mask = record.find("mask_id");
    if (mask != record.end()) {
      entry[mask_key] = mask->second;
    }
    annotations.push_back(std::move(entry));
    ++next_id;
  }
}

}  // namespace

void GetRectangles(const pugi::xml_document& document, ordered_json& annotations, int& next_id) {
  AppendShapeEntries(ParseRectangleAnnotations(document), RectangleGeometry, "mask_id", annotations,
                     next_id);
}

void GetCircles(const pugi::xml_document& document, ordered_json& annotations, int& next_id) {
  AppendShapeEntries(ParseCircleAnnotations(document), CircleGeometry, "mask_id", annotations,
                     next_id);
}

// Polygon entries name their mask "maskId", unlike rectangles and circles;
// existing consumers of the files read it under that key.
void GetPolygons(const pugi::xml_document& document, ordered_json& annotations, int& next_id) {
  AppendShapeEntries(ParsePolygonAnnotations(document), PolygonGeometry, "maskId", annotations,
                     next_id);
}

ordered_json GetAnnotations(const pugi::xml_document& document) {
  ordered_json annotations = ordered_json::array();
  int next_id = 1;
  GetRectangles(document, annotations, next_id);
  GetCircles(document, annotations, next_id);
  GetPolygons(document, annotations, next_id);
  return annotations;
}
