#include <array>
#include <utility>

#include "reading/annotation_reading.h"
#include "reading/internal/annotation_kinds.h"
#include "reading/internal/document_loading.h"

using quorin::reading::AnnotationKind;
using quorin::reading::Kind;

// Both forms of a reader: the document form reads its kind, the path form
// reads the file, in pieces where it can.
#define QUORIN_DEFINE_READER(Reader, kind)                    \
  AnnotationList Reader(const pugi::xml_document& document) { \
    return quorin::reading::ReadKind(Kind::kind, document);   \
  }                                                           \
  AnnotationList Reader(const std::string& path) {            \
    return quorin::reading::ReadKindOfFile(Kind::kind, path); \
  }

QUORIN_DEFINE_READER(ParseRectangleAnnotations, kRectangle)
QUORIN_DEFINE_READER(ParseCircleAnnotations, kCircle)
QUORIN_DEFINE_READER(ParseEllipseAnnotations, kEllipse)
QUORIN_DEFINE_READER(ParsePolygonAnnotations, kPolygon)
QUORIN_DEFINE_READER(ParseFreehandContourAnnotations, kFreehandContour)
QUORIN_DEFINE_READER(ParseMask, kMask)
QUORIN_DEFINE_READER(ParsePointObjectAnnotations, kPointObject)
QUORIN_DEFINE_READER(ParseRulerAnnotations, kRuler)
QUORIN_DEFINE_READER(ParseLineAnnotations, kLine)
QUORIN_DEFINE_READER(ParsePolyLineAnnotations, kPolyLine)
QUORIN_DEFINE_READER(ParseFreehandPolyLineAnnotations, kFreehandPolyLine)
QUORIN_DEFINE_READER(ParseAngleAnnotations, kAngle)
QUORIN_DEFINE_READER(ParseTextAnnotations, kText)
QUORIN_DEFINE_READER(ParseArrowTextAnnotations, kArrowText)
QUORIN_DEFINE_READER(ParseCobbAngleAnnotations, kCobbAngle)
QUORIN_DEFINE_READER(ParseDeviationAnnotations, kDeviation)

#undef QUORIN_DEFINE_READER

namespace {

// Every kind's list from one pass over the annotations; each list comes out in
// document order, exactly as its own reader gives it, keyed by element name.
template <typename ForEach>
AnnotationsByType AllAnnotationsBy(ForEach for_each_annotation) {
  const std::vector<const AnnotationKind*>& kinds = quorin::reading::EveryAnnotationKind();
  std::vector<AnnotationList> lists(kinds.size());
  const AnnotationKind* const first = kinds.front();
  for_each_annotation([&lists, first](const AnnotationKind& kind, AnnotationRecord&& record) {
    lists[static_cast<std::size_t>(&kind - first)].push_back(std::move(record));
  });
  AnnotationsByType result;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    result.emplace(kinds[i]->element, std::move(lists[i]));
  }
  return result;
}

}  // namespace

AnnotationsByType GetAllAnnotations(const pugi::xml_document& document) {
  return AllAnnotationsBy([&document](const quorin::reading::AnnotationVisitor& visit) {
    quorin::reading::ForEachAnnotation(document, visit);
  });
}

// The file is read in pieces where it can be, or else its document is this
// call's own and given up as it is read: a large file's records then take
// little more memory than its text.
AnnotationsByType GetAllAnnotations(const std::string& path) {
  quorin::reading::PieceReader reader(path, &quorin::reading::ReadersReadElementNamed);
  {
    bool read = false;
    AnnotationsByType all =
        AllAnnotationsBy([&reader, &read](const quorin::reading::AnnotationVisitor& visit) {
          read = quorin::reading::ForEachAnnotation(reader, visit);
        });
    if (read) return all;
  }
  quorin::reading::DocumentForReading loaded(path, quorin::reading::LoadingAgain(), reader);
  return AllAnnotationsBy([&loaded](const quorin::reading::AnnotationVisitor& visit) {
    quorin::reading::ForEachAnnotationReleasing(loaded.document(), visit);
  });
}

std::string Join(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string joined;
  for (const std::string& piece : pieces) {
    if (!joined.empty()) {
      joined += separator;
    }
    joined += piece;
  }
  return joined;
}

std::string ParseLabelOnAnnotation(const pugi::xml_node& element) {
  return element.attribute("Label").value();
}
