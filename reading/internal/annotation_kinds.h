#pragma once

// Internal: every annotation kind is one reading pattern filled in by data.
// A kind names its element, the fields it fills and two switches; reading it
// means walking the document for its element and filling one record each.

#include <string>
#include <vector>

#include <pugixml.hpp>

#include "reading/annotation_records.h"

namespace quorin::reading {

struct AttributeField {
  const char* key;
  const char* attribute;
};

// The text of the first direct child element named `child`.
struct ChildTextField {
  const char* key;
  const char* child;
};

// The texts of `element` elements, joined with ",". With a container they are
// the elements at any depth below each direct `container` child
// ("Container//Element"); without one, the direct children ("Element").
struct PointListField {
  const char* key;
  const char* container;
  const char* element;
};

// The text of the first `element` at any depth below the direct `container`
// children, in document order ("Container//Element", first node).
struct FirstMatchField {
  const char* key;
  const char* container;
  const char* element;
};

struct AnnotationKind {
  const char* element;
  bool requires_index;   // elements without a non-empty Index give no record
  bool records_mask;     // a direct Mask parent gives "mask_id"
  std::vector<AttributeField> attributes;
  std::vector<ChildTextField> child_texts;
  std::vector<PointListField> point_lists;
  std::vector<FirstMatchField> first_matches;
};

// One kind per element name that the readers select.
extern const AnnotationKind kRectangle;
extern const AnnotationKind kCircle;
extern const AnnotationKind kEllipse;
extern const AnnotationKind kPolygon;
extern const AnnotationKind kFreehandContour;
extern const AnnotationKind kMask;
extern const AnnotationKind kPointObject;
extern const AnnotationKind kRuler;
extern const AnnotationKind kLine;
extern const AnnotationKind kPolyLine;
extern const AnnotationKind kFreehandPolyLine;
extern const AnnotationKind kAngle;
extern const AnnotationKind kText;
extern const AnnotationKind kArrowText;
extern const AnnotationKind kCobbAngle;
extern const AnnotationKind kDeviation;

// "points" from the direct Point children, as most kinds read it.
extern const PointListField kDirectPoints;

// The texts that `field` selects below `element`, joined with "," as Join
// does, into `joined` (cleared first).
void JoinPointTexts(const pugi::xml_node& element, const PointListField& field, std::string& joined);

// Appends the record of `element` to `records`, unless the kind skips it.
// `scratch` is a buffer for joining point texts, reused from call to call.
void AppendRecord(const AnnotationKind& kind, const pugi::xml_node& element, AnnotationList& records,
                  std::string& scratch);

// Every element of the kind anywhere in the document, in document order.
AnnotationList ReadKind(const AnnotationKind& kind, const pugi::xml_document& document);

}  // namespace quorin::reading
