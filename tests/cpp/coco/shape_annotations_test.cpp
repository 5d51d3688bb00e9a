/*
 * Checks how rectangles, circles and polygons become COCO annotation entries, both through
 * GetAnnotations and through the three append functions GetRectangles, GetCircles and GetPolygons.
 * The geometry tables compare whole JSON dumps, while the later tests look at ids, at the caller's
 * array and at what is left behind after an exception. Labels are resolved through the global
 * CategoryIdTable, so a test has to fill or clear it before it converts anything. The append
 * functions share one signature, taking the document, the target array and the running id, which
 * lets one test body run against all three.
 */
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coco/coco_export.h"
#include "test_support.h"

namespace {

using nlohmann::ordered_json;
using quorin::testing::DocumentFrom;

// Gives the shapes a common root element, since an XML document has exactly one. The body may
// therefore hold several sibling shapes, or shapes nested in a Mask.
std::string Wrapped(const std::string& body) { return "<Annotation>" + body + "</Annotation>"; }

// The table is process-wide; every test states the one it needs.
class WithCategories : public ::testing::Test {
 protected:
  // The empty name has an id of its own so that a shape without a Label still resolves, to
  // category 3. The clearing in TearDown keeps these entries from reaching a later test that
  // expects an empty table.
  void SetUp() override { CategoryIdTable = {{"A", 1}, {"B", 2}, {"", 3}}; }
  void TearDown() override { CategoryIdTable.clear(); }
};

// The annotations text is the full array, brackets included, with keys in the order they were
// inserted. Names follow GoogleTest's rule of letters, digits and underscores and must not repeat
// within one instantiation.
struct GeometryCase {
  const char* name;
  const char* xml;
  const char* annotations;  // GetAnnotations(...).dump()
};

// WithParamInterface is used instead of TestWithParam because WithCategories already derives from
// ::testing::Test, and a second Test base would make the fixture ambiguous.
class ShapeGeometry : public WithCategories, public ::testing::WithParamInterface<GeometryCase> {};

// Goes through GetAnnotations rather than a single append function, so numbering starts at 1 and a
// row with one shape has to show id 1.
TEST_P(ShapeGeometry, BuildsTheEntry) {
  const pugi::xml_document document = DocumentFrom(Wrapped(GetParam().xml));
  EXPECT_EQ(GetAnnotations(document).dump(), GetParam().annotations);
}

// The box starts at the first corner and its size is the third corner minus the first, sign kept.
// For 10,20 and 30,50 that is 20 by 30 with area 600; for 30,20 and 10,50 it is -20 by 30 with
// area -600. With both sizes negative, -30.25 times -30 gives 907.5 again. The outline is rebuilt
// from the same two corners and ends on its starting point, which is why it has ten numbers even
// when the input has three points.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, ShapeGeometry,
    ::testing::Values(
        GeometryCase{"FromFirstAndThirdCorner",
                     R"(<Rectangle Index="1" Label="A"><Point>10,20</Point><Point>30,20</Point>)"
                     R"(<Point>30,50</Point><Point>10,50</Point></Rectangle>)",
                     R"([{"id":1,"image_id":1,"category_id":1,)"
                     R"("segmentation":[[10.0,20.0,30.0,20.0,30.0,50.0,10.0,50.0,10.0,20.0]],)"
                     R"("bbox":[10.0,20.0,20.0,30.0],"area":600.0,"iscrowd":0}])"},
        // The second corner and the centre are not read; three points suffice.
        GeometryCase{"SecondCornerAndCentreIgnored",
                     R"(<Rectangle Label="B"><Center>500,500</Center><Point>0,0</Point>)"
                     R"(<Point>99,-99</Point><Point>2,3</Point></Rectangle>)",
                     R"([{"id":1,"image_id":1,"category_id":2,)"
                     R"("segmentation":[[0.0,0.0,2.0,0.0,2.0,3.0,0.0,3.0,0.0,0.0]],)"
                     R"("bbox":[0.0,0.0,2.0,3.0],"area":6.0,"iscrowd":0}])"},
        GeometryCase{"NegativeWidthGivesNegativeArea",
                     R"(<Rectangle Label="A"><Point>30,20</Point><Point>10,20</Point>)"
                     R"(<Point>10,50</Point><Point>30,50</Point></Rectangle>)",
                     R"([{"id":1,"image_id":1,"category_id":1,)"
                     R"("segmentation":[[30.0,20.0,10.0,20.0,10.0,50.0,30.0,50.0,30.0,20.0]],)"
                     R"("bbox":[30.0,20.0,-20.0,30.0],"area":-600.0,"iscrowd":0}])"},
        GeometryCase{"NegativeWidthAndHeightGivePositiveArea",
                     R"(<Rectangle Label="A"><Point>50.5,40</Point><Point>0,0</Point>)"
                     R"(<Point>20.25,10</Point></Rectangle>)",
                     R"([{"id":1,"image_id":1,"category_id":1,)"
                     R"("segmentation":[[50.5,40.0,20.25,40.0,20.25,10.0,50.5,10.0,50.5,40.0]],)"
                     R"("bbox":[50.5,40.0,-30.25,-30.0],"area":907.5,"iscrowd":0}])"}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) {
      return std::string(info.param.name);
    });

// The radius is the centre's x minus the first point's x, sign kept. The box starts at the centre
// minus the radius on both axes and is twice the radius wide and high. Centre 10,20 with point
// 7,100 gives radius 3 and box 7,17,6,6; centre 10,10 with point 14,10 gives radius -4, so the box
// starts at 14,14 with size -8. The area is written as null, not left out, so the key is present
// for circles too.
INSTANTIATE_TEST_SUITE_P(
    Circles, ShapeGeometry,
    ::testing::Values(
        GeometryCase{
            "RadiusFromCentreToFirstPoint",
            R"(<Circle Label="A"><Center>100,100</Center><Point>90,100</Point>)"
            R"(<Point>100,90</Point></Circle>)",
            R"([{"id":1,"image_id":1,"category_id":1,"segmentation":[[90.0,100.0,100.0,90.0]],)"
            R"("bbox":[90.0,90.0,20.0,20.0],"area":null,"iscrowd":0}])"},
        // Only the x distance counts, whatever the first point's y.
        GeometryCase{"RadiusIgnoresTheYOffset",
                     R"(<Circle Label="A"><Center>10,20</Center><Point>7,100</Point></Circle>)",
                     R"([{"id":1,"image_id":1,"category_id":1,"segmentation":[[7.0,100.0]],)"
                     R"("bbox":[7.0,17.0,6.0,6.0],"area":null,"iscrowd":0}])"},
        GeometryCase{"FirstPointRightOfCentreGivesNegativeSize",
                     R"(<Circle Label="A"><Center>10,10</Center><Point>14,10</Point></Circle>)",
                     R"([{"id":1,"image_id":1,"category_id":1,"segmentation":[[14.0,10.0]],)"
                     R"("bbox":[14.0,14.0,-8.0,-8.0],"area":null,"iscrowd":0}])"},
        // The outline is the point list as parsed, an odd count included.
        GeometryCase{"OutlineNotClosed",
                     R"(<Circle Label="A"><Center>0,0</Center><Point>-2,0</Point><Point>0</Point>)"
                     R"(</Circle>)",
                     R"([{"id":1,"image_id":1,"category_id":1,"segmentation":[[-2.0,0.0,0.0]],)"
                     R"("bbox":[-2.0,-2.0,4.0,4.0],"area":null,"iscrowd":0}])"}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) {
      return std::string(info.param.name);
    });

// The box spans the smallest and largest x and y over the points, and the area is that of the box,
// not of the outline. The triangle 0,0 4,0 4,3 covers 6 but is expected to report 4 times 3, which
// is 12. In the second row the x range 1.5 to 3.5 and the y range 0.5 to 4.75 come from three
// different points and give 2 by 4.25, area 8.5.
INSTANTIATE_TEST_SUITE_P(
    Polygons, ShapeGeometry,
    ::testing::Values(
        GeometryCase{"RingClosedAndAreaOfTheBox",
                     R"(<Polygon Label="A"><Point>0,0</Point><Point>4,0</Point><Point>4,3</Point>)"
                     R"(</Polygon>)",
                     R"([{"id":1,"image_id":1,"category_id":1,)"
                     R"("segmentation":[[0.0,0.0,4.0,0.0,4.0,3.0,0.0,0.0]],)"
                     R"("bbox":[0.0,0.0,4.0,3.0],"area":12.0,"iscrowd":0}])"},
        GeometryCase{"ExtremesFromDifferentPoints",
                     R"(<Polygon Label="B"><Point>1.5,2.25</Point><Point>3.5,0.5</Point>)"
                     R"(<Point>2,4.75</Point></Polygon>)",
                     R"([{"id":1,"image_id":1,"category_id":2,)"
                     R"("segmentation":[[1.5,2.25,3.5,0.5,2.0,4.75,1.5,2.25]],)"
                     R"("bbox":[1.5,0.5,2.0,4.25],"area":8.5,"iscrowd":0}])"},
        GeometryCase{"NegativeCoordinates",
                     R"(<Polygon Label="A"><Point>-3,-1</Point><Point>-7,-4</Point></Polygon>)",
                     R"([{"id":1,"image_id":1,"category_id":1,)"
                     R"("segmentation":[[-3.0,-1.0,-7.0,-4.0,-3.0,-1.0]],)"
                     R"("bbox":[-7.0,-4.0,4.0,3.0],"area":12.0,"iscrowd":0}])"},
        GeometryCase{"SinglePoint", R"(<Polygon Label="A"><Point>5,6</Point></Polygon>)",
                     R"([{"id":1,"image_id":1,"category_id":1,"segmentation":[[5.0,6.0,5.0,6.0]],)"
                     R"("bbox":[5.0,6.0,0.0,0.0],"area":0.0,"iscrowd":0}])"},
        // The ring repeats the first pair; the box ignores the lone value.
        GeometryCase{
            "OddTrailingValue",
            R"(<Polygon Label="A"><Point>1,2</Point><Point>30</Point></Polygon>)",
            R"([{"id":1,"image_id":1,"category_id":1,"segmentation":[[1.0,2.0,30.0,1.0,2.0]],)"
            R"("bbox":[1.0,2.0,0.0,0.0],"area":0.0,"iscrowd":0}])"}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) {
      return std::string(info.param.name);
    });

// A shape gets a mask reference when its direct parent is a Mask; one more element in between is
// enough to lose it. The value is the Index text unchanged, so "x7" is as good as "3", and a Mask
// without Index still yields the key with empty text. The key is spelled mask_id for rectangles
// and circles but maskId for polygons, and readers of the output depend on that difference. It is
// the last key of the entry.
INSTANTIATE_TEST_SUITE_P(
    Membership, ShapeGeometry,
    ::testing::Values(
        GeometryCase{"RectangleInMaskCarriesMaskId",
                     R"(<Mask Index="3"><Rectangle Label="A"><Point>0,0</Point><Point>1,0</Point>)"
                     R"(<Point>1,1</Point></Rectangle></Mask>)",
                     R"([{"id":1,"image_id":1,"category_id":1,)"
                     R"("segmentation":[[0.0,0.0,1.0,0.0,1.0,1.0,0.0,1.0,0.0,0.0]],)"
                     R"("bbox":[0.0,0.0,1.0,1.0],"area":1.0,"iscrowd":0,"mask_id":"3"}])"},
        GeometryCase{"CircleInMaskCarriesMaskId",
                     R"(<Mask Index="x7"><Circle Label="A"><Center>1,1</Center><Point>0,1</Point>)"
                     R"(</Circle></Mask>)",
                     R"([{"id":1,"image_id":1,"category_id":1,"segmentation":[[0.0,1.0]],)"
                     R"("bbox":[0.0,0.0,2.0,2.0],"area":null,"iscrowd":0,"mask_id":"x7"}])"},
        GeometryCase{"PolygonInMaskCarriesMaskIdCamelCase",
                     R"(<Mask Index="3"><Polygon Label="A"><Point>0,0</Point></Polygon></Mask>)",
                     R"([{"id":1,"image_id":1,"category_id":1,"segmentation":[[0.0,0.0,0.0,0.0]],)"
                     R"("bbox":[0.0,0.0,0.0,0.0],"area":0.0,"iscrowd":0,"maskId":"3"}])"},
        GeometryCase{"MaskWithoutIndexGivesEmptyMaskId",
                     R"(<Mask><Polygon Label="A"><Point>0,0</Point></Polygon></Mask>)",
                     R"([{"id":1,"image_id":1,"category_id":1,"segmentation":[[0.0,0.0,0.0,0.0]],)"
                     R"("bbox":[0.0,0.0,0.0,0.0],"area":0.0,"iscrowd":0,"maskId":""}])"},
        GeometryCase{"NestedDeeperThanTheMaskCarriesNone",
                     R"(<Mask Index="3"><Group><Polygon Label="A"><Point>0,0</Point></Polygon>)"
                     R"(</Group></Mask>)",
                     R"([{"id":1,"image_id":1,"category_id":1,"segmentation":[[0.0,0.0,0.0,0.0]],)"
                     R"("bbox":[0.0,0.0,0.0,0.0],"area":0.0,"iscrowd":0}])"},
        GeometryCase{"EmptyLabelResolvesThroughEmptyName",
                     R"(<Polygon><Point>0,0</Point></Polygon>)",
                     R"([{"id":1,"image_id":1,"category_id":3,"segmentation":[[0.0,0.0,0.0,0.0]],)"
                     R"("bbox":[0.0,0.0,0.0,0.0],"area":0.0,"iscrowd":0}])"},
        GeometryCase{"OtherKindsAreNotExported",
                     R"(<Ellipse Label="A"><Center>1,1</Center><Points><Point>0,0</Point></Points>)"
                     R"(</Ellipse><FreehandContour Label="A"><Points><Point>0,0</Point></Points>)"
                     R"(</FreehandContour><PointObject Label="A"><Point>1,1</Point></PointObject>)",
                     "[]"}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) {
      return std::string(info.param.name);
    });

// Reduces the entries to what the numbering test compares and keeps their order. at() throws when
// a key is absent, so an incomplete entry fails the test instead of being read as a default.
std::vector<std::pair<int, int>> IdsAndCategories(const ordered_json& annotations) {
  std::vector<std::pair<int, int>> pairs;
  for (const ordered_json& entry : annotations) {
    pairs.emplace_back(entry.at("id").get<int>(), entry.at("category_id").get<int>());
  }
  return pairs;
}

// One category per shape, so each entry shows which element it came from.
TEST(GetAnnotations, NumbersRectanglesThenCirclesThenPolygonsWhateverTheFileOrder) {
  // This is a plain TEST without the fixture, so it installs its own table here and clears it at
  // the end. In the file the order is poly1, circle, rect1, poly2, rect2; the ids must run rect1,
  // rect2, circle, poly1, poly2. Within a kind, document order holds, and the polygon inside the
  // Mask is numbered along with the one outside.
  CategoryIdTable = {{"rect1", 11}, {"rect2", 12}, {"circle", 13}, {"poly1", 14}, {"poly2", 15}};
  const pugi::xml_document document = DocumentFrom(Wrapped(
      R"(<Polygon Label="poly1"><Point>0,0</Point></Polygon>)"
      R"(<Circle Label="circle"><Center>1,1</Center><Point>0,1</Point></Circle>)"
      R"(<Rectangle Label="rect1"><Point>0,0</Point><Point>1,0</Point><Point>1,1</Point></Rectangle>)"
      R"(<Mask Index="1"><Polygon Label="poly2"><Point>0,0</Point></Polygon></Mask>)"
      R"(<Rectangle Label="rect2"><Point>0,0</Point><Point>1,0</Point><Point>1,1</Point></Rectangle>)"));
  EXPECT_EQ(IdsAndCategories(GetAnnotations(document)),
            (std::vector<std::pair<int, int>>{{1, 11}, {2, 12}, {3, 13}, {4, 14}, {5, 15}}));
  // EXPECT_EQ does not leave the test on a mismatch, so the table is cleared after a failed
  // comparison as well.
  CategoryIdTable.clear();
}

// A default-constructed ordered_json is null and would be dumped as "null". The test makes sure
// that a document without shapes still gives a real array.
TEST_F(WithCategories, GetAnnotationsOfADocumentWithoutShapesIsAnEmptyArray) {
  const ordered_json annotations = GetAnnotations(DocumentFrom("<Annotation/>"));
  EXPECT_TRUE(annotations.is_array());
  EXPECT_EQ(annotations.dump(), "[]");
}

// Clears the table first, because it is global and its state would otherwise depend on which tests
// ran before. The polygon itself is valid, so the label lookup is the one thing that can fail.
TEST(GetAnnotations, EmptyTableFailsAtTheFirstShape) {
  CategoryIdTable.clear();
  try {
    GetAnnotations(DocumentFrom(Wrapped(R"(<Polygon Label="A"><Point>0,0</Point></Polygon>)")));
    FAIL() << "no exception";
  } catch (const std::out_of_range& error) {
    // The text is compared as well as the type, so a different lookup that also throws
    // out_of_range but words it differently would break this test.
    EXPECT_STREQ(error.what(), "invalid map<K, T> key");
  }
}

// Two valid rectangles with different known labels. The append table and the test for separate
// kinds both use this text, and both count on exactly two entries from it.
const char* const kTwoRectangles =
    R"(<Rectangle Label="A"><Point>0,0</Point><Point>1,0</Point><Point>1,1</Point></Rectangle>)"
    R"(<Rectangle Label="B"><Point>0,0</Point><Point>2,0</Point><Point>2,2</Point></Rectangle>)";

using AppendFunction = void (*)(const pugi::xml_document&, ordered_json&, int&);

// The xml of a row must hold exactly two valid shapes of the kind its function reads, with labels
// from the WithCategories table. The tests below have the resulting sizes and ids written into
// them.
struct AppendCase {
  const char* name;
  AppendFunction append;
  const char* xml;
};

class AppendToCallersArray : public WithCategories,
                             public ::testing::WithParamInterface<AppendCase> {};

// Starting at 41 shows that the id comes from the caller and not from the array size. The two
// shapes take 41 and 42, and next_id is left at 43, the first unused id, which is what allows the
// functions to be chained on one array.
TEST_P(AppendToCallersArray, KeepsExistingElementsAndNumbersFromTheCallersId) {
  const pugi::xml_document document = DocumentFrom(Wrapped(GetParam().xml));
  ordered_json annotations = ordered_json::array({"kept"});
  int next_id = 41;
  GetParam().append(document, annotations, next_id);
  ASSERT_EQ(annotations.size(), 3u);
  EXPECT_EQ(annotations[0], "kept");
  EXPECT_EQ(annotations[1].at("id"), 41);
  EXPECT_EQ(annotations[2].at("id"), 42);
  EXPECT_EQ(next_id, 43);
}

// The target is left null on purpose: push_back of the JSON library turns a null value into an
// array. A caller may therefore pass a fresh ordered_json when there is at least one shape to
// append.
TEST_P(AppendToCallersArray, NullTargetBecomesAnArray) {
  const pugi::xml_document document = DocumentFrom(Wrapped(GetParam().xml));
  ordered_json annotations;
  int next_id = 1;
  GetParam().append(document, annotations, next_id);
  ASSERT_TRUE(annotations.is_array());
  EXPECT_EQ(annotations.size(), 2u);
  EXPECT_EQ(next_id, 3);
}

// An object, a string, a number and a boolean cannot take a pushed element, and the library
// reports that as type_error 308 with the type's name in the message.
TEST_P(AppendToCallersArray, NonArrayTargetFailsWithTypeError308) {
  const pugi::xml_document document = DocumentFrom(Wrapped(GetParam().xml));
  const std::vector<std::pair<ordered_json, std::string>> targets = {
      {ordered_json::object({{"a", 1}}), "object"},
      {ordered_json("text"), "string"},
      {ordered_json(5), "number"},
      {ordered_json(true), "boolean"}};
  for (const auto& [target, type_name] : targets) {
    // A fresh copy for each target, made with = because brace initialisation can wrap a JSON value
    // in a one-element array.
    ordered_json annotations = target;
    int next_id = 7;
    try {
      GetParam().append(document, annotations, next_id);
      ADD_FAILURE() << "no exception for a target of type " << type_name;
    } catch (const nlohmann::json::type_error& error) {
      EXPECT_EQ(error.id, 308);
      EXPECT_EQ(std::string(error.what()),
                "[json.exception.type_error.308] cannot use push_back() with " + type_name);
    }
    // The failed push must leave both arguments as they were. An id advanced before the push would
    // show up here as 8.
    EXPECT_EQ(annotations, target);
    EXPECT_EQ(next_id, 7);
  }
}

// The three functions are passed as plain pointers, so an overload or a changed parameter list in
// one of them stops this table from compiling.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AppendToCallersArray,
    ::testing::Values(AppendCase{"Rectangles", GetRectangles, kTwoRectangles},
                      AppendCase{
                          "Circles", GetCircles,
                          R"(<Circle Label="A"><Center>1,1</Center><Point>0,1</Point></Circle>)"
                          R"(<Circle Label="B"><Center>5,5</Center><Point>3,5</Point></Circle>)"},
                      AppendCase{"Polygons", GetPolygons,
                                 R"(<Polygon Label="A"><Point>0,0</Point></Polygon>)"
                                 R"(<Polygon Label="B"><Point>1,1</Point></Polygon>)"}),
    [](const ::testing::TestParamInfo<AppendCase>& info) { return std::string(info.param.name); });

// Each family member reads only its own kind.
TEST_F(WithCategories, EachMemberAppendsOnlyItsKind) {
  // The document holds two rectangles, one circle and one polygon, so a function that also picked
  // up another kind would return too many entries.
  const pugi::xml_document document =
      DocumentFrom(Wrapped(std::string(kTwoRectangles) +
                           R"(<Circle Label="A"><Center>1,1</Center><Point>0,1</Point></Circle>)"
                           R"(<Polygon Label="A"><Point>0,0</Point></Polygon>)"));
  // Array and id start anew for each function. As ids start at 1, next_id must end one above the
  // count, for example at 3 after the two rectangles.
  for (const auto& [append, count] : std::vector<std::pair<AppendFunction, std::size_t>>{
           {GetRectangles, 2}, {GetCircles, 1}, {GetPolygons, 1}}) {
    ordered_json annotations = ordered_json::array();
    int next_id = 1;
    append(document, annotations, next_id);
    EXPECT_EQ(annotations.size(), count);
    EXPECT_EQ(next_id, static_cast<int>(count) + 1);
  }
}

// A failing record adds nothing; the entries before it stay and the id
// counts only them.
TEST_F(WithCategories, UnknownLabelStopsAfterTheEntriesBeforeIt) {
  // Labels are matched with their case, so "a" is unknown although "A" is in the table. The valid
  // third polygon is there to show that the loop stops at the failure instead of skipping the
  // record: one entry remains and next_id is 2.
  const pugi::xml_document document =
      DocumentFrom(Wrapped(R"(<Polygon Label="A"><Point>0,0</Point></Polygon>)"
                           R"(<Polygon Label="a"><Point>1,1</Point></Polygon>)"
                           R"(<Polygon Label="B"><Point>2,2</Point></Polygon>)"));
  ordered_json annotations = ordered_json::array();
  int next_id = 1;
  try {
    GetPolygons(document, annotations, next_id);
    FAIL() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "invalid map<K, T> key");
  }
  ASSERT_EQ(annotations.size(), 1u);
  EXPECT_EQ(annotations[0].at("category_id"), 1);
  EXPECT_EQ(next_id, 2);
}

// The message is the full text of the exception. It names the kind and the Index attribute, so the
// Index in the xml has to agree with it.
struct ShortCase {
  const char* name;
  AppendFunction append;
  const char* xml;
  const char* message;
};

// Uses the category table so that label "A" resolves in these rows and the short coordinate list
// is what makes the call fail.
class TooFewCoordinates : public WithCategories, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(TooFewCoordinates, FailsNamingKindAndIndex) {
  const pugi::xml_document document = DocumentFrom(Wrapped(GetParam().xml));
  ordered_json annotations = ordered_json::array();
  int next_id = 1;
  // Keeps whatever the call writes to standard error out of the test log. The text is not checked
  // here.
  quorin::testing::StreamCapture err(std::cerr);
  try {
    GetParam().append(document, annotations, next_id);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), GetParam().message);
  }
  // The count is checked before anything is stored, so neither the array nor the id may have
  // moved.
  EXPECT_EQ(annotations.dump(), "[]");
  EXPECT_EQ(next_id, 1);
}

// The limits count numbers, not points. A rectangle needs 6 because its third corner is the fifth
// and sixth number; a circle needs one number from its point, since its y is not used, and two for
// its centre; a polygon needs one full pair. In the row with the unreadable point, 0,0 and 1,1
// give four numbers and "x,1" adds just its 1, which makes 5.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TooFewCoordinates,
    ::testing::Values(
        ShortCase{
            "RectangleWithTwoPoints", GetRectangles,
            R"(<Rectangle Index="3" Label="A"><Point>0,0</Point><Point>1,1</Point></Rectangle>)",
            "Rectangle with Index 3 has 4 coordinates; at least 6 are needed"},
        ShortCase{"RectangleWithoutPoints", GetRectangles, R"(<Rectangle Index="10" Label="A"/>)",
                  "Rectangle with Index 10 has 0 coordinates; at least 6 are needed"},
        // Unreadable numbers are dropped before the count.
        ShortCase{"RectangleWithAnUnreadablePoint", GetRectangles,
                  R"(<Rectangle Index="4" Label="A"><Point>0,0</Point><Point>1,1</Point>)"
                  R"(<Point>x,1</Point></Rectangle>)",
                  "Rectangle with Index 4 has 5 coordinates; at least 6 are needed"},
        ShortCase{"CircleWithoutPoint", GetCircles,
                  R"(<Circle Index="5" Label="A"><Center>1,1</Center></Circle>)",
                  "Circle with Index 5 has 0 coordinates; at least 1 are needed"},
        ShortCase{"CircleWithOneNumberCentre", GetCircles,
                  R"(<Circle Index="6" Label="A"><Center>1</Center><Point>0,1</Point></Circle>)",
                  "Circle with Index 6 has a center of 1 coordinates; at least 2 are needed"},
        ShortCase{"CircleWithoutCentre", GetCircles,
                  R"(<Circle Index="7" Label="A"><Point>0,1</Point></Circle>)",
                  "Circle with Index 7 has a center of 0 coordinates; at least 2 are needed"},
        ShortCase{"PolygonWithOneNumber", GetPolygons,
                  R"(<Polygon Index="8" Label="A"><Point>4</Point></Polygon>)",
                  "Polygon with Index 8 has 1 coordinates; at least 2 are needed"},
        ShortCase{"PolygonWithoutPoints", GetPolygons, R"(<Polygon Index="9" Label="A"/>)",
                  "Polygon with Index 9 has 0 coordinates; at least 2 are needed"}),
    [](const ::testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.name); });

}  // namespace
