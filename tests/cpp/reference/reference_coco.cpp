/*
 * Turns an annotation XML document into one COCO-style JSON object, and BuildCOCODocument is the
 * entry point. It reads image, user and label data through the reader functions, numbers the
 * labels into CategoryIdTable, then adds masks and annotations. The shape functions look up each
 * record's label in that shared table, so it must be filled before they run. One id counter passes
 * through rectangles, circles and polygons in turn. Other annotation kinds do not reach the
 * output.
 */
#include <stdexcept>

#include "reference_readers.h"

namespace reference {

std::map<std::string, int> CategoryIdTable;

namespace {

using nlohmann::ordered_json;

// Strict access: a missing key throws. Lookup is the lenient counterpart and yields an empty
// string instead.
const std::string& At(const Record& record, const std::string& key) {
  const auto found = record.find(key);
  if (found == record.end()) {
    throw std::out_of_range("invalid map<K, T> key");
  }
  return found->second;
}

// Throws when the record's label was not among the document's labels, which aborts the whole
// conversion.
int CategoryOf(const Record& record) {
  const auto found = CategoryIdTable.find(At(record, "label"));
  if (found == CategoryIdTable.end()) {
    throw std::out_of_range("invalid map<K, T> key");
  }
  return found->second;
}

// Takes the record by value because operator[] inserts an empty entry for a missing key; the
// insertion lands in the copy and the caller's record stays unchanged.
std::string Lookup(Record record, const std::string& key) { return record[key]; }

// The library refuses shapes with too few coordinates; the wording is its own.
void Require(const char* kind, const Record& record, const char* what, std::size_t count,
             std::size_t needed) {
  // The count is of parsed numbers, not points. The index goes through Lookup so that a record
  // without one still gets this message.
  if (count < needed) {
    throw std::invalid_argument(std::string(kind) + " with Index " + Lookup(record, "index") +
                                " has " + what + std::to_string(count) + " coordinates; at least " +
                                std::to_string(needed) + " are needed");
  }
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the output
// keys. The area is passed as JSON because circles give null instead of a number.
ordered_json Entry(int id, int category, const std::vector<double>& outline,
                   const std::vector<double>& box, const ordered_json& area) {
  ordered_json entry;
  entry["id"] = id;
  // Matches the fixed id that BuildCOCODocument gives the single image.
  entry["image_id"] = 1;
  entry["category_id"] = category;
  entry["segmentation"] = ordered_json::array({outline});
  entry["bbox"] = box;
  entry["area"] = area;
  entry["iscrowd"] = 0;
  return entry;
}

void AppendTo(ordered_json& annotations, const ordered_json& entry) {
  annotations.push_back(entry);
}

}  // namespace

void GetRectangles(const pugi::xml_document& document, ordered_json& annotations, int& next_id) {
  for (const Record& record : ParseRectangleAnnotations(document)) {
    const std::vector<double> p = ParsePoints(At(record, "points"));
    Require("Rectangle", record, "", p.size(), 6);
    // Uses the first and third points as opposite corners, hence six numbers at least. Points
    // 10,20,40,20,40,60 give the box 10,20,30,40 and area 1200; the outline is rebuilt from the
    // two corners and closed on the first.
    const double x0 = p[0], y0 = p[1], x2 = p[4], y2 = p[5];
    const double w = x2 - x0, h = y2 - y0;
    ordered_json entry = Entry(next_id, CategoryOf(record),
                               {x0, y0, x2, y0, x2, y2, x0, y2, x0, y0}, {x0, y0, w, h}, w * h);
    if (record.count("mask_id") != 0) {
      entry["mask_id"] = record.at("mask_id");
    }
    AppendTo(annotations, entry);
    ++next_id;
  }
}

void GetCircles(const pugi::xml_document& document, ordered_json& annotations, int& next_id) {
  for (const Record& record : ParseCircleAnnotations(document)) {
    const std::vector<double> p = ParsePoints(At(record, "points"));
    Require("Circle", record, "", p.size(), 1);
    const std::vector<double> c = ParsePoints(At(record, "center"));
    Require("Circle", record, "a center of ", c.size(), 2);
    // With centre 50,40 and a first point x of 30, r is 20 and the box is 30,20,40,40.
    const double r = c[0] - p[0];
    ordered_json entry =
        Entry(next_id, CategoryOf(record), p, {c[0] - r, c[1] - r, r + r, r + r}, nullptr);
    if (record.count("mask_id") != 0) {
      entry["mask_id"] = record.at("mask_id");
    }
    AppendTo(annotations, entry);
    ++next_id;
  }
}

void GetPolygons(const pugi::xml_document& document, ordered_json& annotations, int& next_id) {
  for (const Record& record : ParsePolygonAnnotations(document)) {
    const std::vector<double> p = ParsePoints(At(record, "points"));
    Require("Polygon", record, "", p.size(), 2);
    double min_x = p[0], max_x = p[0], min_y = p[1], max_y = p[1];
    // A lone trailing value has no partner; the library leaves it out.
    for (std::size_t i = 0; i + 1 < p.size(); i += 2) {
      const double x = p[i];
      const double y = p[i + 1];
      if (x < min_x) min_x = x;
      if (x > max_x) max_x = x;
      if (y < min_y) min_y = y;
      if (y > max_y) max_y = y;
    }
    // Repeats the first point to close the outline. Points 1,2,5,2,5,8 become 1,2,5,2,5,8,1,2,
    // with box 1,2,4,6; the area is that of the box, 24.
    std::vector<double> ring = p;
    ring.push_back(p[0]);
    ring.push_back(p[1]);
    const double w = max_x - min_x, h = max_y - min_y;
    ordered_json entry = Entry(next_id, CategoryOf(record), ring, {min_x, min_y, w, h}, w * h);
    if (record.count("mask_id") != 0) {
      entry["maskId"] = record.at("mask_id");
    }
    AppendTo(annotations, entry);
    ++next_id;
  }
}

ordered_json GetAnnotations(const pugi::xml_document& document) {
  ordered_json annotations = ordered_json::array();
  // Passed by reference so that ids run on across kinds: two rectangles, one circle and three
  // polygons get 1-2, 3 and 4-6.
  int next_id = 1;
  GetRectangles(document, annotations, next_id);
  GetCircles(document, annotations, next_id);
  GetPolygons(document, annotations, next_id);
  return annotations;
}

ordered_json GetMasks(const pugi::xml_document& document) {
  // Starting from an explicit array makes a document without masks yield an empty array instead of
  // null.
  ordered_json masks = ordered_json::array();
  for (const Record& record : ParseMask(document)) {
    ordered_json entry;
    entry["id"] = 1;
    entry["description"] = Lookup(record, "description");
    entry["index"] = Lookup(record, "index");
    entry["color"] = Lookup(record, "color");
    masks.push_back(entry);
  }
  return masks;
}

ordered_json BuildCOCODocument(const pugi::xml_document& document, const std::string& year,
                               const std::string& date) {
  const Record image = ParseImageInformation(document);
  // Throws if the document has no User element, before any JSON is built.
  const Record user = ParseUserInformation(document);
  const List labels = ParseLabelList(document);
  ordered_json coco;
  coco["info"]["description"] =
      "Copyright (c) Tamsorel. All rights reserved. Quorin XML in COCO format";
  coco["info"]["url"] = nullptr;
  coco["info"]["year"] = year;
  coco["info"]["version"] = "1.0";
  coco["info"]["contributor"] = "Tamsorel";
  coco["info"]["date_created"] = date;
  coco["license"]["id"] = nullptr;
  coco["license"]["name"] = nullptr;
  coco["license"]["url"] = nullptr;
  coco["images"]["id"] = 1;
  coco["images"]["height"] = Lookup(image, "height");
  coco["images"]["width"] = Lookup(image, "width");
  coco["images"]["file_name"] = Lookup(image, "file_name");
  coco["images"]["license"] = nullptr;
  coco["images"]["flickr_url"] = nullptr;
  coco["images"]["coco_url"] = nullptr;
  coco["images"]["date_captured"] = Lookup(user, "time");
  // The library starts its table afresh for every conversion.
  CategoryIdTable.clear();
  ordered_json categories = ordered_json::array();
  int id = 1;
  for (const Record& label : labels) {
    const std::string name = Lookup(label, "LabelType");
    categories.push_back({{"id", id}, {"name", name}, {"supercategory", ""}});
    // A repeated name keeps each of its category entries, but the table holds the last id: A, B, A
    // gives ids 1, 2, 3 and maps A to 3.
    CategoryIdTable[name] = id;
    ++id;
  }
  coco["categories"] = categories;
  coco["masks"] = GetMasks(document);
  // Must follow the loop above, since CategoryOf throws for a label that is not yet in the table.
  coco["annotations"] = GetAnnotations(document);
  return coco;
}

}  // namespace reference
