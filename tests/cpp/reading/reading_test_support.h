#pragma once

// Helpers for the reader tests: tables of inline XML beside the records they
// must give, and records spelled by the keys they set.

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "reading/annotation_reading.h"
#include "test_support.h"

namespace quorin::testing {

using DocumentReader = AnnotationList (*)(const pugi::xml_document&);
using PathReader = AnnotationList (*)(const std::string&);

// One case of a reader table: a document and every record it must give.
struct ReaderCase {
  std::string name;
  DocumentReader read;
  std::string xml;
  AnnotationList expected;
};

inline void PrintTo(const ReaderCase& reader_case, std::ostream* out) { *out << reader_case.name; }

inline std::string CaseName(const ::testing::TestParamInfo<ReaderCase>& info) {
  return info.param.name;
}

inline void ExpectRecords(const ReaderCase& reader_case) {
  const pugi::xml_document document = DocumentFrom(reader_case.xml);
  EXPECT_EQ(reader_case.read(document), reader_case.expected) << reader_case.xml;
}

// A record of a kind whose keys are `keys`: every key "" but those given in
// `values`. Naming a key the kind does not have is a mistake in the table;
// "mask_id" is the one key a kind may add.
inline AnnotationRecord RecordOf(const std::vector<std::string>& keys,
                                 const AnnotationRecord& values = {}) {
  AnnotationRecord record;
  for (const std::string& key : keys) {
    record.emplace(key, "");
  }
  for (const auto& [key, value] : values) {
    if (key != "mask_id" && record.count(key) == 0) {
      throw std::logic_error("the kind has no key " + key);
    }
    record[key] = value;
  }
  return record;
}

// Record key sets, in the order a record iterates them.
inline const std::vector<std::string> kAreaShapeKeys = {"center", "color", "description",
                                                        "index",  "label", "points"};
inline const std::vector<std::string> kEllipseKeys = {
    "axis_points", "center", "color", "description", "height_point", "index", "label", "points"};
inline const std::vector<std::string> kMaskKeys = {"color", "description", "index"};
inline const std::vector<std::string> kPointObjectKeys = {"color", "description", "index", "label",
                                                          "points"};
inline const std::vector<std::string> kRulerKeys = {"center", "color", "description", "end_point",
                                                    "index",  "label", "start_point"};
inline const std::vector<std::string> kPolyLineKeys = {"center", "color", "description",
                                                       "index",  "label", "points"};
inline const std::vector<std::string> kTextKeys = {"backgroundColor", "content",     "description",
                                                   "index",           "label",       "labelColor",
                                                   "position",        "shadowColor", "textColor"};
inline const std::vector<std::string> kArrowTextKeys = {
    "backgroundColor", "center",      "color",       "description", "end_point", "index",
    "label",           "shadowColor", "start_point", "text",        "textColor"};
inline const std::vector<std::string> kCompoundAngleKeys = {
    "angle_center", "angle_points", "color",           "description",
    "index",        "label",        "polyline_center", "polyline_points"};

// The fifteen annotation kinds as their readers must treat them.
struct KindUnderTest {
  const char* element;
  DocumentReader document_form;
  PathReader path_form;
  const std::vector<std::string>& keys;
  bool needs_index;   // an element without a non-empty Index gives no record
  bool records_mask;  // a direct Mask parent gives "mask_id"
};

inline void PrintTo(const KindUnderTest& kind, std::ostream* out) { *out << kind.element; }

inline std::string KindName(const ::testing::TestParamInfo<KindUnderTest>& info) {
  return info.param.element;
}

inline const KindUnderTest kAnnotationKinds[] = {
    {"Rectangle", ParseRectangleAnnotations, ParseRectangleAnnotations, kAreaShapeKeys, false,
     true},
    {"Circle", ParseCircleAnnotations, ParseCircleAnnotations, kAreaShapeKeys, false, true},
    {"Ellipse", ParseEllipseAnnotations, ParseEllipseAnnotations, kEllipseKeys, false, true},
    {"Polygon", ParsePolygonAnnotations, ParsePolygonAnnotations, kAreaShapeKeys, false, true},
    {"FreehandContour", ParseFreehandContourAnnotations, ParseFreehandContourAnnotations,
     kAreaShapeKeys, false, true},
    {"PolyLine", ParsePolyLineAnnotations, ParsePolyLineAnnotations, kPolyLineKeys, true, false},
    {"FreehandPolyLine", ParseFreehandPolyLineAnnotations, ParseFreehandPolyLineAnnotations,
     kPolyLineKeys, false, false},
    {"PointObject", ParsePointObjectAnnotations, ParsePointObjectAnnotations, kPointObjectKeys,
     false, false},
    {"Ruler", ParseRulerAnnotations, ParseRulerAnnotations, kRulerKeys, false, false},
    {"Text", ParseTextAnnotations, ParseTextAnnotations, kTextKeys, true, false},
    {"ArrowText", ParseArrowTextAnnotations, ParseArrowTextAnnotations, kArrowTextKeys, false,
     false},
    {"Line", ParseLineAnnotations, ParseLineAnnotations, kRulerKeys, false, false},
    {"Angle", ParseAngleAnnotations, ParseAngleAnnotations, kPolyLineKeys, true, false},
    {"CobbAngle", ParseCobbAngleAnnotations, ParseCobbAngleAnnotations, kCompoundAngleKeys, false,
     false},
    {"Deviation", ParseDeviationAnnotations, ParseDeviationAnnotations, kCompoundAngleKeys, false,
     false},
};

// `text` with every "{K}" replaced by `element`.
inline std::string WithElement(std::string text, const std::string& element) {
  const std::string placeholder = "{K}";
  for (std::string::size_type at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + element.size())) {
    text.replace(at, placeholder.size(), element);
  }
  return text;
}

// The "mask_id" of each record, or nothing where the record has none.
inline std::vector<std::optional<std::string>> MaskIdsOf(const AnnotationList& records) {
  std::vector<std::optional<std::string>> ids;
  for (const AnnotationRecord& record : records) {
    const auto found = record.find("mask_id");
    ids.push_back(found == record.end() ? std::nullopt : std::optional<std::string>(found->second));
  }
  return ids;
}

inline std::vector<std::string> IndicesOf(const AnnotationList& records) {
  std::vector<std::string> indices;
  for (const AnnotationRecord& record : records) {
    indices.push_back(record.at("index"));
  }
  return indices;
}

}  // namespace quorin::testing
