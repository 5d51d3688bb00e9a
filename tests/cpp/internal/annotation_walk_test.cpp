// The one walk over the annotations of a document, on which the all-kinds
// readers build: every annotation of the fifteen kinds, in document order,
// each with the record of its kind's own reader.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "reading/annotation_reading.h"
#include "reading/internal/annotation_kinds.h"
#include "test_support.h"

namespace {

using quorin::reading::AnnotationKind;
using quorin::testing::DocumentFrom;

std::vector<std::pair<std::string, AnnotationRecord>> Visited(const pugi::xml_document& document) {
  std::vector<std::pair<std::string, AnnotationRecord>> visited;
  quorin::reading::ForEachAnnotation(document,
                                     [&](const AnnotationKind& kind, AnnotationRecord&& record) {
                                       visited.emplace_back(kind.element, std::move(record));
                                     });
  return visited;
}

// A contour whose record completes only when its element ends comes before
// the annotations inside it and after those before it; Mask is not among the
// fifteen kinds.
TEST(ForEachAnnotation, VisitsInDocumentOrderWithTheReadersRecords) {
  const pugi::xml_document document = DocumentFrom(
      "<A><Rectangle Index=\"1\"/><Mask Index=\"m\"><FreehandContour Index=\"2\"><Points>"
      "<Point>1,1</Point><Ruler Index=\"3\"/><CobbAngle Index=\"4\"><PolyLine><Point>2,2</Point>"
      "</PolyLine></CobbAngle></Points></FreehandContour></Mask><Text Index=\"5\"/><Text/></A>");
  const auto visited = Visited(document);
  std::vector<std::string> order;
  for (const auto& [kind, record] : visited) order.push_back(kind + " " + record.at("index"));
  EXPECT_EQ(order, (std::vector<std::string>{"Rectangle 1", "FreehandContour 2", "Ruler 3",
                                             "CobbAngle 4", "Text 5"}));
  EXPECT_EQ(visited[1].second, ParseFreehandContourAnnotations(document).at(0));
  EXPECT_EQ(visited[1].second.at("points"), "1,1,2,2");
  EXPECT_EQ(visited[3].second, ParseCobbAngleAnnotations(document).at(0));
}

TEST(ForEachAnnotation, ReleasingWalkVisitsTheSame) {
  const std::string xml =
      "<A><Ellipse><AxisPoints><Ellipse Index=\"in\"><Points><Point>1,0</Point></Points>"
      "</Ellipse><Point>2,0</Point></AxisPoints></Ellipse><Polygon><Point>3,3</Point></Polygon></"
      "A>";
  const auto expected = Visited(DocumentFrom(xml));
  pugi::xml_document owned = DocumentFrom(xml);
  std::vector<std::pair<std::string, AnnotationRecord>> visited;
  quorin::reading::ForEachAnnotationReleasing(
      owned, [&](const AnnotationKind& kind, AnnotationRecord&& record) {
        visited.emplace_back(kind.element, std::move(record));
      });
  EXPECT_EQ(visited, expected);
  ASSERT_EQ(visited.size(), 3u);
  EXPECT_EQ(visited[0].second.at("axis_points"), "1,0,2,0");
  EXPECT_FALSE(owned.document_element().first_child());
}

}  // namespace
