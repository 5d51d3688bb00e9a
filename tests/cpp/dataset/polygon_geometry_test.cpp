/*
 * Checks how shapes drawn in an annotation file turn into COCO entries: the polygon, the box, the
 * area, and the count of shapes that give no entry. Shape XML goes through AnnotationsOf, which
 * wraps it in a whole annotation file, builds the data set and hands back the parsed entries, so
 * reading and geometry are tested together. Shapes with given corners or outlines are compared as
 * printed JSON, which pins the number format too. Circles and ellipses given by their axes are
 * compared with the formulas of the curve, within tolerances. The last test ties the counts of
 * left-out kinds to the lists that the readers return.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "dataset_test_files.h"
#include "reading/annotation_reading.h"
#include "test_support.h"

namespace {

using nlohmann::ordered_json;
using quorin::testing::AnnotationXml;
using quorin::testing::BuildJson;
using quorin::testing::FixedDateOptions;
using quorin::testing::ScratchFolder;

constexpr double kPi = 3.14159265358979323846;

// The annotations of a data set made of one file with `body`.
ordered_json AnnotationsOf(const std::string& body, CocoDatasetReport& report) {
  // Has to stay alive until the build has read the file, hence a local of this function and not of
  // a helper.
  ScratchFolder folder;
  // The image is 640 x 480 by default and "A" is its only label. Some circles below reach far
  // beyond that size and still expect their full box, so shapes are not cut at the image's edge.
  const std::string file = folder.Write("one.xml", AnnotationXml("one.png", "A", body));
  // operator[] refers into a temporary document. Returning by value copies the annotations before
  // that document is destroyed.
  return BuildJson({file}, FixedDateOptions(), report)["annotations"];
}

ordered_json AnnotationsOf(const std::string& body) {
  // For tests that look at the entries alone; what was left out is dropped with this report.
  CocoDatasetReport report;
  return AnnotationsOf(body, report);
}

// One shape's XML and the exact JSON text expected for it. Text and not numbers, so that "20.0"
// and "20" count as different.
struct GeometryCase {
  const char* name;
  const char* shape;
  const char* segmentation;  // dump() of the entry's members
  const char* bbox;
  const char* area;
};

class PolygonGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(PolygonGeometry, GivesPolygonBoxAndOwnArea) {
  const ordered_json annotations = AnnotationsOf(GetParam().shape);
  // Stops the test before the indexing below when the shape gave no entry or several.
  ASSERT_EQ(annotations.size(), 1u);
  EXPECT_EQ(annotations[0]["segmentation"].dump(), GetParam().segmentation);
  EXPECT_EQ(annotations[0]["bbox"].dump(), GetParam().bbox);
  EXPECT_EQ(annotations[0]["area"].dump(), GetParam().area);
}

// Worked values: corners 10,20 and 30,50 give 20 x 30 = 600. In the reversed rectangle the middle
// point 0,0 has no effect, as only the first and third count. The ellipse has an outline but no
// height point, so its area is that of the drawn diamond, 10 x 10 / 2 = 50, and not the curve's
// 78.5. In NumberForms 1.6e1 reads as 16, and 16 x 3 / 2 = 24.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PolygonGeometry,
    ::testing::Values(
        GeometryCase{"RectangleFromFirstAndThirdCorner",
                     R"(<Rectangle Label="A"><Point>10,20</Point><Point>30,20</Point>)"
                     R"(<Point>30,50</Point><Point>10,50</Point></Rectangle>)",
                     "[[10.0,20.0,30.0,20.0,30.0,50.0,10.0,50.0]]", "[10.0,20.0,20.0,30.0]",
                     "600.0"},
        // Drawn from the lower right corner: the corners are put in order, so
        // width, height and area are not negative.
        GeometryCase{"RectangleWithReversedCorners",
                     R"(<Rectangle Label="A"><Point>50,40</Point><Point>0,0</Point>)"
                     R"(<Point>20,10</Point></Rectangle>)",
                     "[[20.0,10.0,50.0,10.0,50.0,40.0,20.0,40.0]]", "[20.0,10.0,30.0,30.0]",
                     "900.0"},
        GeometryCase{"PolygonKeepsItsPointsInOrder",
                     R"(<Polygon Label="A"><Point>0,0</Point><Point>4,0</Point><Point>4,3</Point>)"
                     R"(</Polygon>)",
                     "[[0.0,0.0,4.0,0.0,4.0,3.0]]", "[0.0,0.0,4.0,3.0]", "6.0"},
        // An L: the shoelace area (6), not the area of its box (12).
        GeometryCase{"FreehandContourHasItsShoelaceArea",
                     R"(<FreehandContour Label="A"><Points><Point>0,0</Point><Point>4,0</Point>)"
                     R"(<Point>4,1</Point><Point>1,1</Point><Point>1,3</Point><Point>0,3</Point>)"
                     R"(</Points></FreehandContour>)",
                     "[[0.0,0.0,4.0,0.0,4.0,1.0,1.0,1.0,1.0,3.0,0.0,3.0]]", "[0.0,0.0,4.0,3.0]",
                     "6.0"},
        // Clockwise or counter-clockwise, the area is positive.
        GeometryCase{"PolygonAreaIgnoresOrientation",
                     R"(<Polygon Label="A"><Point>0,0</Point><Point>0,2</Point><Point>2,2</Point>)"
                     R"(<Point>2,0</Point></Polygon>)",
                     "[[0.0,0.0,0.0,2.0,2.0,2.0,2.0,0.0]]", "[0.0,0.0,2.0,2.0]", "4.0"},
        GeometryCase{
            "EllipseWithOutline",
            R"(<Ellipse Label="A"><Center>5,5</Center><AxisPoints><Point>0,5</Point>)"
            R"(<Point>10,5</Point></AxisPoints><Points><Point>0,5</Point><Point>5,0</Point>)"
            R"(<Point>10,5</Point><Point>5,10</Point></Points></Ellipse>)",
            "[[0.0,5.0,5.0,0.0,10.0,5.0,5.0,10.0]]", "[0.0,0.0,10.0,10.0]", "50.0"},
        // Blanks around a number, a sign and an exponent.
        GeometryCase{"NumberForms",
                     R"(<Polygon Label="A"><Point> 0,+0</Point><Point>16 ,0</Point>)"
                     R"(<Point>1.6e1,3 </Point></Polygon>)",
                     "[[0.0,0.0,16.0,0.0,16.0,3.0]]", "[0.0,0.0,16.0,3.0]", "24.0"},
        // Sums of decimals print without binary noise.
        GeometryCase{"DecimalCoordinates",
                     R"(<Polygon Label="A"><Point>0.1,0.1</Point><Point>0.4,0.1</Point>)"
                     R"(<Point>0.4,0.3</Point></Polygon>)",
                     "[[0.1,0.1,0.4,0.1,0.4,0.3]]", "[0.1,0.1,0.3,0.2]", "0.03"}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) {
      // Becomes part of the test's name, so it must be unique within the suite and made of
      // letters, digits or underscores.
      return std::string(info.param.name);
    });

// An ellipse given by its centre, axis and height point is that curve, of
// its own area and box, whatever outline it also holds; one with neither is
// left out.
TEST(EllipseGeometry, ByItsAxesHasItsOwnAreaAndBox) {
  CocoDatasetReport report;
  // The first ellipse has half axes 30 and 10, and its three outline points would give an area of
  // just 300 instead of about 942. The second stands upright: its axis point lies 30 above the
  // centre, its height point 10 to the side. The third has neither centre nor axes, and only two
  // outline points.
  const ordered_json annotations = AnnotationsOf(
      R"(<Ellipse Label="A"><Center>50,40</Center><HeightPoint>50,30</HeightPoint>)"
      R"(<AxisPoints><Point>20,40</Point><Point>80,40</Point></AxisPoints>)"
      R"(<Points><Point>20,40</Point><Point>50,30</Point><Point>80,40</Point></Points></Ellipse>)"
      // One axis point: the half axis is its distance from the centre.
      R"(<Ellipse Label="A"><Center>50,40</Center><HeightPoint>60,40</HeightPoint>)"
      R"(<AxisPoints><Point>50,10</Point></AxisPoints></Ellipse>)"
      R"(<Ellipse Label="A"><Points><Point>0,5</Point><Point>5,0</Point></Points></Ellipse>)",
      report);
  ASSERT_EQ(annotations.size(), 2u);
  // Centre 50,40 less 30 and 10 gives the corner 20,30, and the doubled half axes give the size.
  // The second box below swaps the two: 40,10 and 20 x 60.
  EXPECT_EQ(annotations[0]["bbox"].dump(), "[20.0,30.0,60.0,20.0]");
  // Allows half a percent, about 4.7 on 942.5.
  EXPECT_NEAR(annotations[0]["area"].get<double>(), kPi * 30 * 10, 0.005 * kPi * 30 * 10);
  EXPECT_EQ(annotations[1]["bbox"].dump(), "[40.0,10.0,20.0,60.0]");
  EXPECT_NEAR(annotations[1]["area"].get<double>(), kPi * 30 * 10, 0.005 * kPi * 30 * 10);
  // Comparing the whole map also shows that nothing else was counted as left out.
  EXPECT_EQ((std::map<std::string, std::size_t>{{"Ellipse", 1}}), report.left_out);
}

// A centre and a point on the circle; their distance is the radius.
struct CircleCase {
  const char* name;
  double centre_x, centre_y, point_x, point_y;
};

class CircleGeometry : public ::testing::TestWithParam<CircleCase> {};

TEST_P(CircleGeometry, HasTheCirclesAreaAndBoxAndKeepsWithinHalfAPixel) {
  const CircleCase& c = GetParam();
  const ordered_json annotations =
      AnnotationsOf("<Circle Label=\"A\"><Center>" + std::to_string(c.centre_x) + "," +
                    std::to_string(c.centre_y) + "</Center><Point>" + std::to_string(c.point_x) +
                    "," + std::to_string(c.point_y) + "</Point></Circle>");
  ASSERT_EQ(annotations.size(), 1u);
  const std::vector<double> polygon = annotations[0]["segmentation"][0];
  const double radius = std::hypot(c.point_x - c.centre_x, c.point_y - c.centre_y);
  // The polygon is a flat list of x and y, so 12 to 1,024 vertices make twice as many numbers.
  ASSERT_GE(polygon.size(), 2u * 12);
  ASSERT_LE(polygon.size(), 2u * 1024);
  const auto count = static_cast<double>(polygon.size() / 2);
  // The outline starts on the ray of the drawn point.
  const double start = std::atan2(c.point_y - c.centre_y, c.point_x - c.centre_x);
  // None of the cases points straight left, where atan2 jumps between pi and -pi and two nearly
  // equal directions would compare as far apart.
  EXPECT_NEAR(std::atan2(polygon[1] - c.centre_y, polygon[0] - c.centre_x), start, 1e-4);
  for (std::size_t i = 0; i < polygon.size(); i += 2) {
    const double out = std::hypot(polygon[i] - c.centre_x, polygon[i + 1] - c.centre_y);
    // The vertex, and the middle of the edge after it, which lies nearest the centre.
    EXPECT_LE(std::fabs(out - radius), 0.5);
    // For a regular polygon the edge's middle lies at out * cos(pi / count). With vertices right
    // on the circle, radius 65,536 and 1,024 vertices leave a gap of about 0.31, still under half
    // a pixel. No fabs is needed: the middle is nearer than the vertex, whose outward error is
    // bounded just above.
    EXPECT_LE(radius - out * std::cos(kPi / count), 0.5);
  }
  const double area = kPi * radius * radius;
  // Tighter than it looks for few vertices: a 12-sided polygon with its corners on the circle has
  // area 3 r², which is 4.5 percent short and would fail.
  EXPECT_NEAR(annotations[0]["area"].get<double>(), area, 0.005 * area);
  const std::vector<double> bbox = annotations[0]["bbox"];
  // The box is held to the circle's own extremes, far more closely than the half pixel allowed to
  // the outline.
  EXPECT_NEAR(bbox[0], c.centre_x - radius, 1e-6);
  EXPECT_NEAR(bbox[1], c.centre_y - radius, 1e-6);
  EXPECT_NEAR(bbox[2], 2 * radius, 1e-6);
  EXPECT_NEAR(bbox[3], 2 * radius, 1e-6);
}

// RadiusFive comes from the offsets 3 and 4, the diagonal point from 60 and 80, which give 100.
// LargeCircle is drawn straight up, with radius 1,500.
INSTANTIATE_TEST_SUITE_P(
    Radii, CircleGeometry,
    ::testing::Values(CircleCase{"RadiusOne", 10, 10, 11, 10},
                      CircleCase{"RadiusFive", 10, 10, 13, 14},
                      CircleCase{"RadiusHundred", 100, 100, 200, 100},
                      CircleCase{"RadiusFromADiagonalPoint", 300, 200, 360, 280},
                      CircleCase{"LargeCircle", 2000, 2000, 2000, 500},
                      // As large as a circle in a 65,536-pixel image gets.
                      CircleCase{"ImageSizedCircle", 0, 0, 65536, 0}),
    [](const ::testing::TestParamInfo<CircleCase>& info) { return std::string(info.param.name); });

// No radius makes the outline large: beyond any image the count stays at
// 1,024 vertices, and the box is still the circle's.
TEST(CircleGeometry, HugeRadiusGivesAtMost1024Vertices) {
  // The half-pixel rule is not checked here: at radius 1e12, 1,024 edges stray by millions of
  // pixels. Each text serves both as the XML coordinate and, through std::stod, as the expected
  // radius.
  for (const char* point : {"1e12", "1e15", "1e50"}) {
    const ordered_json annotations =
        AnnotationsOf(std::string(R"(<Circle Label="A"><Center>0,0</Center><Point>)") + point +
                      ",0</Point></Circle>");
    ASSERT_EQ(annotations.size(), 1u) << point;
    const std::vector<double> polygon = annotations[0]["segmentation"][0];
    EXPECT_EQ(polygon.size(), 2u * 1024) << point;
    // The drawn point lies on the positive x axis, so the first vertex's x is its distance from
    // the centre: on the circle or outside it.
    EXPECT_GE(polygon[0], std::stod(point));
    EXPECT_DOUBLE_EQ(annotations[0]["bbox"][2].get<double>(), 2 * std::stod(point));
  }
}

TEST(LeftOutKinds, AreCountedByKindAsTheirReadersListThem) {
  const std::string body =
      R"(<Ruler Index="1"><StartPoint>0,0</StartPoint><EndPoint>1,1</EndPoint></Ruler>)"
      R"(<Line Index="2"/><Line Index="3"/><PolyLine Index="4"><Point>0,0</Point></PolyLine>)"
      R"(<FreehandPolyLine Index="5"/><Angle Index="6"/><Text Index="7"><Content>t</Content></Text>)"
      R"(<ArrowText Index="8"/><PointObject Index="9"><Point>1,1</Point></PointObject>)"
      R"(<CobbAngle Index="10"/><Deviation Index="11"/>)"
      // Their readers pass over these three kinds without an Index; the others
      // count all the same.
      R"(<PolyLine/><Angle Index=""/><Text/><Ruler/>)"
      R"(<Polygon Label="A"><Point>0,0</Point><Point>4,0</Point><Point>4,3</Point></Polygon>)";
  CocoDatasetReport report;
  const ordered_json annotations = AnnotationsOf(body, report);
  EXPECT_EQ(annotations.size(), 1u);
  // Ruler counts 2 because the one without an Index is included, and Line has two with one.
  // PolyLine, Angle and Text stay at 1, as their second element has no Index or an empty one. The
  // polygon became the single annotation and is absent here.
  const std::map<std::string, std::size_t> expected{
      {"Angle", 1}, {"ArrowText", 1},   {"CobbAngle", 1}, {"Deviation", 1}, {"FreehandPolyLine", 1},
      {"Line", 2},  {"PointObject", 1}, {"PolyLine", 1},  {"Ruler", 2},     {"Text", 1}};
  EXPECT_EQ(report.left_out, expected);
  // Reads the same text through the readers, so the two counts come from separate paths over equal
  // input.
  const AnnotationsByType listed =
      GetAllAnnotations(quorin::testing::DocumentFrom(AnnotationXml("one.png", "A", body)));
  // Goes over the left-out kinds alone; anything else in `listed` is not looked at. at() throws,
  // and so fails the test, if a counted kind has no list.
  for (const auto& [kind, count] : report.left_out) {
    EXPECT_EQ(count, listed.at(kind).size()) << kind;
  }
}

}  // namespace
