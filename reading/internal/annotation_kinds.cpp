#include "reading/internal/annotation_kinds.h"

#include "reading/annotation_reading.h"
#include "reading/internal/element_walk.h"

namespace quorin::reading {
namespace {

const std::vector<AttributeField> kSharedAttributes = {
    {"index", "Index"}, {"color", "Color"}, {"description", "Description"}, {"label", "Label"}};

const std::vector<AttributeField> kMaskAttributes = {
    {"description", "Description"}, {"index", "Index"}, {"color", "Color"}};

const std::vector<AttributeField> kTextAttributes = {
    {"index", "Index"},           {"labelColor", "LabelColor"},
    {"textColor", "TextColor"},   {"shadowColor", "ShadowColor"},
    {"backgroundColor", "BackgroundColor"}, {"description", "Description"},
    {"label", "Label"}};

const std::vector<AttributeField> kArrowTextAttributes = {
    {"index", "Index"},           {"color", "Color"},
    {"textColor", "TextColor"},   {"shadowColor", "ShadowColor"},
    {"backgroundColor", "BackgroundColor"}, {"description", "Description"},
    {"label", "Label"}};

const ChildTextField kCenter = {"center", "Center"};
const PointListField kPointsBelowPoints = {"points", "Points", "Point"};

// Appends as Join(texts, ",") does, without a string per piece: the
// separator goes in only once the result holds something.
void AppendJoined(std::string& joined, const char* text) {
  if (!joined.empty()) {
    joined += ',';
  }
  joined += text;
}

}  // namespace

const PointListField kDirectPoints = {"points", nullptr, "Point"};

// Joins into a buffer that the caller reuses; the record then takes a copy of
// exactly the joined size, so no value carries the slack of a growing string.
void JoinPointTexts(const pugi::xml_node& element, const PointListField& field,
                    std::string& joined) {
  joined.clear();
  if (field.container == nullptr) {
    for (const pugi::xml_node& point : element.children(field.element)) {
      AppendJoined(joined, TextOf(point));
    }
  } else {
    for (const pugi::xml_node& container : element.children(field.container)) {
      ForEachElementBelow(container, [&](const pugi::xml_node& node) {
        if (HasName(node, field.element)) {
          AppendJoined(joined, TextOf(node));
        }
      });
    }
  }
}

namespace {

const char* FirstMatchText(const pugi::xml_node& element, const FirstMatchField& field) {
  for (const pugi::xml_node& container : element.children(field.container)) {
    if (pugi::xml_node match = FirstElementBelow(container, field.element)) {
      return TextOf(match);
    }
  }
  return "";
}

}  // namespace

const AnnotationKind kRectangle = {
    "Rectangle", false, true, kSharedAttributes, {kCenter}, {kDirectPoints}, {}};
const AnnotationKind kCircle = {
    "Circle", false, true, kSharedAttributes, {kCenter}, {kDirectPoints}, {}};
const AnnotationKind kEllipse = {
    "Ellipse", false, true, kSharedAttributes,
    {kCenter, {"height_point", "HeightPoint"}},
    {{"axis_points", "AxisPoints", "Point"}, kPointsBelowPoints}, {}};
const AnnotationKind kPolygon = {
    "Polygon", false, true, kSharedAttributes, {kCenter}, {kDirectPoints}, {}};
const AnnotationKind kFreehandContour = {
    "FreehandContour", false, true, kSharedAttributes, {kCenter}, {kPointsBelowPoints}, {}};

const AnnotationKind kMask = {"Mask", false, false, kMaskAttributes, {}, {}, {}};
const AnnotationKind kPointObject = {
    "PointObject", false, false, kSharedAttributes, {}, {kDirectPoints}, {}};

const AnnotationKind kRuler = {
    "Ruler", false, false, kSharedAttributes,
    {kCenter, {"start_point", "StartPoint"}, {"end_point", "EndPoint"}}, {}, {}};
const AnnotationKind kLine = {
    "Line", false, false, kSharedAttributes,
    {kCenter, {"start_point", "StartPoint"}, {"end_point", "EndPoint"}}, {}, {}};
const AnnotationKind kPolyLine = {
    "PolyLine", true, false, kSharedAttributes, {kCenter}, {kDirectPoints}, {}};
const AnnotationKind kFreehandPolyLine = {
    "FreehandPolyLine", false, false, kSharedAttributes, {kCenter}, {kPointsBelowPoints}, {}};
const AnnotationKind kAngle = {
    "Angle", true, false, kSharedAttributes, {kCenter}, {kDirectPoints}, {}};

const AnnotationKind kText = {
    "Text", true, false, kTextAttributes,
    {{"position", "Position"}, {"content", "Content"}}, {}, {}};
const AnnotationKind kArrowText = {
    "ArrowText", false, false, kArrowTextAttributes,
    {kCenter, {"start_point", "StartPoint"}, {"end_point", "EndPoint"}, {"text", "Text"}}, {}, {}};

const AnnotationKind kCobbAngle = {
    "CobbAngle", false, false, kSharedAttributes, {},
    {{"polyline_points", "PolyLine", "Point"}, {"angle_points", "Angle", "Point"}},
    {{"polyline_center", "PolyLine", "Center"}, {"angle_center", "Angle", "Center"}}};
const AnnotationKind kDeviation = {
    "Deviation", false, false, kSharedAttributes, {},
    {{"polyline_points", "PolyLine", "Point"}, {"angle_points", "Angle", "Point"}},
    {{"polyline_center", "PolyLine", "Center"}, {"angle_center", "Angle", "Center"}}};

void AppendRecord(const AnnotationKind& kind, const pugi::xml_node& element, AnnotationList& records,
                  std::string& scratch) {
  if (kind.requires_index && *element.attribute("Index").value() == '\0') {
    return;
  }
  AnnotationRecord record;
  for (const AttributeField& field : kind.attributes) {
    record.emplace(field.key, element.attribute(field.attribute).value());
  }
  for (const ChildTextField& field : kind.child_texts) {
    record.emplace(field.key, TextOf(element.child(field.child)));
  }
  for (const PointListField& field : kind.point_lists) {
    JoinPointTexts(element, field, scratch);
    record.emplace(field.key, scratch);
  }
  for (const FirstMatchField& field : kind.first_matches) {
    record.emplace(field.key, FirstMatchText(element, field));
  }
  if (kind.records_mask) {
    const pugi::xml_node parent = element.parent();
    if (HasName(parent, "Mask")) {
      record.emplace("mask_id", parent.attribute("Index").value());
    }
  }
  records.push_back(std::move(record));
}

AnnotationList ReadKind(const AnnotationKind& kind, const pugi::xml_document& document) {
  AnnotationList records;
  std::string scratch;
  ForEachElementBelow(document, [&](const pugi::xml_node& element) {
    if (HasName(element, kind.element)) {
      AppendRecord(kind, element, records, scratch);
    }
  });
  return records;
}

}  // namespace quorin::reading
