#include <array>
#include <utility>

#include "reading/internal/annotation_kinds.h"
#include "reading/annotation_reading.h"
#include "reading/internal/document_loading.h"
#include "reading/internal/element_walk.h"

using quorin::reading::AnnotationKind;

// Both forms of a reader: the document form reads its kind, the path form
// loads the file, reads it and lets the document go.
#define QUORIN_DEFINE_READER(Reader, kind)                             \
  AnnotationList Reader(const pugi::xml_document& document) {          \
    return quorin::reading::ReadKind(quorin::reading::kind, document); \
  }                                                                    \
  AnnotationList Reader(const std::string& path) {                     \
    return Reader(quorin::reading::LoadForReading(path));              \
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

// The kinds that GetAllAnnotations lists; each is keyed by its element name.
const std::array<const AnnotationKind*, 15> kAllAnnotationKinds = {
    &quorin::reading::kRectangle,       &quorin::reading::kCircle,
    &quorin::reading::kEllipse,         &quorin::reading::kPolygon,
    &quorin::reading::kFreehandContour, &quorin::reading::kPolyLine,
    &quorin::reading::kFreehandPolyLine, &quorin::reading::kPointObject,
    &quorin::reading::kRuler,           &quorin::reading::kText,
    &quorin::reading::kArrowText,       &quorin::reading::kLine,
    &quorin::reading::kAngle,           &quorin::reading::kCobbAngle,
    &quorin::reading::kDeviation};

// The kinds by the first character of their name, so that an element is
// compared with two or three names at most rather than with all fifteen.
struct KindsByInitial {
  std::array<std::array<signed char, 4>, 128> candidates;

  KindsByInitial() {
    for (auto& list : candidates) {
      list.fill(-1);
    }
    for (std::size_t i = 0; i < kAllAnnotationKinds.size(); ++i) {
      auto& list = candidates[static_cast<unsigned char>(kAllAnnotationKinds[i]->element[0])];
      std::size_t free = 0;
      while (list[free] >= 0) {
        ++free;
      }
      list[free] = static_cast<signed char>(i);
    }
  }
};

int KindIndexOf(const char* element_name) {
  // Built on first use: the kinds are defined in another file, so they may not
  // be initialised yet while this file's own globals are.
  static const KindsByInitial kinds_by_initial;
  const auto initial = static_cast<unsigned char>(element_name[0]);
  if (initial >= kinds_by_initial.candidates.size()) {
    return -1;
  }
  for (const signed char index : kinds_by_initial.candidates[initial]) {
    if (index < 0) {
      break;
    }
    if (quorin::reading::SameName(element_name, kAllAnnotationKinds[index]->element)) {
      return index;
    }
  }
  return -1;
}


// Fills every kind's list from one walk; each list comes out in document
// order, exactly as its own reader gives it.
template <typename Walk>
AnnotationsByType AllAnnotationsBy(Walk walk) {
  std::array<AnnotationList, kAllAnnotationKinds.size()> lists;
  std::string scratch;
  walk([&lists, &scratch](const pugi::xml_node& element) {
    const int index = KindIndexOf(element.name());
    if (index >= 0) {
      quorin::reading::AppendRecord(*kAllAnnotationKinds[index], element, lists[index], scratch);
    }
  });
  AnnotationsByType result;
  for (std::size_t i = 0; i < kAllAnnotationKinds.size(); ++i) {
    result.emplace(kAllAnnotationKinds[i]->element, std::move(lists[i]));
  }
  return result;
}

}  // namespace

AnnotationsByType GetAllAnnotations(const pugi::xml_document& document) {
  return AllAnnotationsBy(
      [&document](auto visit) { quorin::reading::ForEachElementBelow(document, visit); });
}

// The document is this call's own, so it is given up as it is read: a large
// file's records then take little more memory than its document.
AnnotationsByType GetAllAnnotations(const std::string& path) {
  pugi::xml_document document = quorin::reading::LoadForReading(path);
  return AllAnnotationsBy(
      [&document](auto visit) { quorin::reading::ForEachElementReleasingSubtrees(document, visit); });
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
