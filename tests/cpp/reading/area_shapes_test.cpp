/*
 * Runs the readers of Rectangle, Circle, Polygon, Ellipse and FreehandContour against tables of
 * small XML texts. A row holds a case name, the reader, the XML and the records it must return,
 * and one parameterized test passes the row to ExpectRecords. Expected records come from Area or
 * Ellipse, so a row names just the fields that matter to it. The tables differ mainly in where
 * points are read from: Rectangle, Circle and Polygon take direct Point children, while Ellipse
 * and FreehandContour take the points inside container elements.
 */
#include <string>

#include <gtest/gtest.h>

#include "reading/annotation_reading.h"
#include "reading_test_support.h"

namespace {

using quorin::testing::CaseName;
using quorin::testing::ExpectRecords;
using quorin::testing::kAreaShapeKeys;
using quorin::testing::kEllipseKeys;
using quorin::testing::ReaderCase;
using quorin::testing::RecordOf;

// Starts from the full key list of the area shapes and fills in the given values, so keys that a
// row leaves out are still expected, with an empty value. Area({}) is thus the record of a bare
// <Rectangle/>, not an empty map. mask_id is different: a row names it when the shape sits
// directly in a Mask, and a row without it expects no such entry.
AnnotationRecord Area(const AnnotationRecord& values) { return RecordOf(kAreaShapeKeys, values); }
// Ellipse records need their own key list because they also carry height_point and axis_points.
// Using Area for an ellipse row would leave those two keys out of the expected record, and the
// comparison would fail even if both were empty in the XML.
AnnotationRecord Ellipse(const AnnotationRecord& values) { return RecordOf(kEllipseKeys, values); }

// Holds no state, so rows cannot influence one another. The five tables below all instantiate this
// one suite, which is why each needs its own prefix: case names such as FirstOfTwoCenters occur in
// more than one table.
class AreaShapes : public ::testing::TestWithParam<ReaderCase> {};

// The row carries its own reader, so this single body serves the five shapes. A new case needs
// just a new row in the matching table, with a name not yet used there.
TEST_P(AreaShapes, GiveTheirRecords) { ExpectRecords(GetParam()); }

// The texts of the direct Point children are joined with commas, and a comma goes in only when
// some text has already been gathered. An empty first point therefore leaves no trace ("3,4"), an
// empty last one leaves a trailing comma ("1,2,"), and a blank middle one gives "1,2,,5,6". The
// first Center wins even when it is empty, so the later 2,2 is not used as a fallback. Values are
// kept as written, spaces included: Index " 07 " is neither trimmed nor read as a number.
INSTANTIATE_TEST_SUITE_P(
    Rectangle, AreaShapes,
    ::testing::Values(
        ReaderCase{
            "AllFields",
            ParseRectangleAnnotations,
            "<Rectangle Index=\"1\" Color=\"#FF0000\" Description=\"box\" Label=\"mass\">"
            "<Center>20,30</Center><Point>10,20</Point><Point>30,20</Point><Point>30,50</Point>"
            "<Point>10,50</Point></Rectangle>",
            {Area({{"index", "1"},
                   {"color", "#FF0000"},
                   {"description", "box"},
                   {"label", "mass"},
                   {"center", "20,30"},
                   {"points", "10,20,30,20,30,50,10,50"}})}},
        ReaderCase{"NoAttributesNoChildren", ParseRectangleAnnotations, "<Rectangle/>", {Area({})}},
        ReaderCase{"ChildrenWithoutText",
                   ParseRectangleAnnotations,
                   "<Rectangle><Center/><Point/><Point></Point></Rectangle>",
                   {Area({})}},
        ReaderCase{"OtherAttributesAndChildrenIgnored",
                   ParseRectangleAnnotations,
                   "<Rectangle Index=\"1\" Width=\"4\" "
                   "color=\"x\"><Width>4</Width><HeightPoint>1,1</HeightPoint>"
                   "<StartPoint>0,0</StartPoint></Rectangle>",
                   {Area({{"index", "1"}})}},
        ReaderCase{"FirstOfTwoCenters",
                   ParseRectangleAnnotations,
                   "<Rectangle><Center>1,1</Center><Center>2,2</Center></Rectangle>",
                   {Area({{"center", "1,1"}})}},
        ReaderCase{"EmptyFirstCenterIsTheCenter",
                   ParseRectangleAnnotations,
                   "<Rectangle><Center/><Center>2,2</Center></Rectangle>",
                   {Area({})}},
        ReaderCase{"NestedCenterNotRead",
                   ParseRectangleAnnotations,
                   "<Rectangle><Group><Center>1,1</Center></Group></Rectangle>",
                   {Area({})}},
        ReaderCase{
            "CenterAfterPoints",
            ParseRectangleAnnotations,
            "<Rectangle><Point>1,2</Point><Center>5,5</Center><Point>3,4</Point></Rectangle>",
            {Area({{"center", "5,5"}, {"points", "1,2,3,4"}})}},
        ReaderCase{"PointsWrappedInPointsNotRead",
                   ParseRectangleAnnotations,
                   "<Rectangle><Points><Point>1,2</Point></Points><Point>3,4</Point></Rectangle>",
                   {Area({{"points", "3,4"}})}},
        ReaderCase{"EmptyFirstPoint",
                   ParseRectangleAnnotations,
                   "<Rectangle><Point/><Point>3,4</Point></Rectangle>",
                   {Area({{"points", "3,4"}})}},
        ReaderCase{"EmptyLastPoint",
                   ParseRectangleAnnotations,
                   "<Rectangle><Point>1,2</Point><Point/></Rectangle>",
                   {Area({{"points", "1,2,"}})}},
        ReaderCase{"EmptyMiddlePoint",
                   ParseRectangleAnnotations,
                   "<Rectangle><Point>1,2</Point><Point> </Point><Point>5,6</Point></Rectangle>",
                   {Area({{"points", "1,2,,5,6"}})}},
        ReaderCase{"ValuesVerbatim",
                   ParseRectangleAnnotations,
                   "<Rectangle Index=\" 07 \" Color=\"not a colour\"><Center> 1.5 , 2 </Center>"
                   "<Point>x;y</Point></Rectangle>",
                   {Area({{"index", " 07 "},
                          {"color", "not a colour"},
                          {"center", " 1.5 , 2 "},
                          {"points", "x;y"}})}},
        ReaderCase{"InDocumentOrder",
                   ParseRectangleAnnotations,
                   "<Annotation><Rectangle Index=\"2\"/><Group><Rectangle Index=\"1\"/></Group>"
                   "<Rectangle Index=\"3\"/></Annotation>",
                   {Area({{"index", "2"}}), Area({{"index", "1"}}), Area({{"index", "3"}})}},
        ReaderCase{
            "WorkedExampleInMask",
            ParseRectangleAnnotations,
            "<Mask Index=\"2\"><Rectangle Index=\"7\" Color=\"c\" Label=\"L\"><Center>5,5</Center>"
            "<Point>0,0</Point><Point>10,0</Point><Point>10,10</Point></Rectangle></Mask>",
            {Area({{"index", "7"},
                   {"color", "c"},
                   {"label", "L"},
                   {"center", "5,5"},
                   {"points", "0,0,10,0,10,10"},
                   {"mask_id", "2"}})}}),
    CaseName);

// Follows the Rectangle rules for Center, Point and Mask. In the first row the three circles come
// back in document order, the bare second one with nothing but its index, and just the third has a
// mask_id, 5, from its parent. A radius given as an attribute or as a child element adds no key to
// the record; the shape is described by center and points alone.
INSTANTIATE_TEST_SUITE_P(
    Circle, AreaShapes,
    ::testing::Values(
        ReaderCase{
            "ThreeCirclesInDocumentOrder",
            ParseCircleAnnotations,
            "<Annotation><Circle Index=\"1\" "
            "Label=\"cyst\"><Center>100,100</Center><Point>90,100</Point>"
            "</Circle><Circle Index=\"2\"/><Mask Index=\"5\"><Circle Index=\"3\" "
            "Description=\"round\"/>"
            "</Mask></Annotation>",
            {Area({{"index", "1"}, {"label", "cyst"}, {"center", "100,100"}, {"points", "90,100"}}),
             Area({{"index", "2"}}),
             Area({{"index", "3"}, {"description", "round"}, {"mask_id", "5"}})}},
        ReaderCase{"NoRadiusKey",
                   ParseCircleAnnotations,
                   "<Circle Radius=\"4\"><Radius>4</Radius><Center>0,0</Center></Circle>",
                   {Area({{"center", "0,0"}})}},
        ReaderCase{"NestedCenterAndPointNotRead",
                   ParseCircleAnnotations,
                   "<Circle><Group><Center>1,1</Center><Point>2,2</Point></Group></Circle>",
                   {Area({})}},
        ReaderCase{"PointsWrappedInPointsNotRead",
                   ParseCircleAnnotations,
                   "<Circle><Points><Point>1,2</Point></Points></Circle>",
                   {Area({})}}),
    CaseName);

// The first row uses the same content as the last Rectangle row and expects the same record, so
// the two shapes must stay in step. Points inside a Points wrapper are skipped while direct ones
// after it still count: 1,2 is dropped and 3,4 and 5,6 give "3,4,5,6". ManyPoints turns five
// points into one flat list of ten numbers in document order, and the first point is not repeated
// at the end to close the outline.
INSTANTIATE_TEST_SUITE_P(
    Polygon, AreaShapes,
    ::testing::Values(
        ReaderCase{
            "WorkedExample",
            ParsePolygonAnnotations,
            "<Mask Index=\"2\"><Polygon Index=\"7\" Color=\"c\" Label=\"L\"><Center>5,5</Center>"
            "<Point>0,0</Point><Point>10,0</Point><Point>10,10</Point></Polygon></Mask>",
            {Area({{"index", "7"},
                   {"color", "c"},
                   {"label", "L"},
                   {"center", "5,5"},
                   {"points", "0,0,10,0,10,10"},
                   {"mask_id", "2"}})}},
        ReaderCase{"FirstOfTwoCenters",
                   ParsePolygonAnnotations,
                   "<Polygon><Center>1,1</Center><Center>2,2</Center></Polygon>",
                   {Area({{"center", "1,1"}})}},
        ReaderCase{"NestedCenterNotRead",
                   ParsePolygonAnnotations,
                   "<Polygon><Points><Center>1,1</Center></Points></Polygon>",
                   {Area({})}},
        ReaderCase{"PointsWrappedInPointsNotRead",
                   ParsePolygonAnnotations,
                   "<Polygon><Points><Point>1,2</Point></Points><Point>3,4</Point><Point>5,6</"
                   "Point></Polygon>",
                   {Area({{"points", "3,4,5,6"}})}},
        ReaderCase{
            "ManyPoints",
            ParsePolygonAnnotations,
            "<Polygon><Point>0,0</Point><Point>4,0</Point><Point>4,3</Point><Point>2,5</Point>"
            "<Point>0,3</Point></Polygon>",
            {Area({{"points", "0,0,4,0,4,3,2,5,0,3"}})}}),
    CaseName);

// AxisPoints and Points must be direct children of the Ellipse, but below them a Point counts at
// any depth. Repeated containers of one name are joined: Points 3,3, AxisPoints 1,1, Points 4,4,
// AxisPoints 2,2 gives axis_points "1,1,2,2" and points "3,3,4,4". The outer container decides the
// field, so AxisPoints nested in Points feed points. A Point inside a Point follows its parent,
// and each adds just its own text, giving "1,1,2,2,3,3". Empty points follow the same comma rule
// as in Rectangle, so 2,2 and an empty point give "2,2,".
INSTANTIATE_TEST_SUITE_P(
    Ellipse, AreaShapes,
    ::testing::Values(
        ReaderCase{
            "AllFields",
            ParseEllipseAnnotations,
            "<Ellipse Index=\"5\" Color=\"#123\" Description=\"oval\" "
            "Label=\"mass\"><Center>50,50</Center>"
            "<HeightPoint>50,40</HeightPoint><AxisPoints><Point>40,50</Point><Point>60,50</Point>"
            "</AxisPoints><Points><Point>41,50</Point><Point>50,41</Point></Points></Ellipse>",
            {Ellipse({{"index", "5"},
                      {"color", "#123"},
                      {"description", "oval"},
                      {"label", "mass"},
                      {"center", "50,50"},
                      {"height_point", "50,40"},
                      {"axis_points", "40,50,60,50"},
                      {"points", "41,50,50,41"}})}},
        ReaderCase{"NoAttributesNoChildren", ParseEllipseAnnotations, "<Ellipse/>", {Ellipse({})}},
        ReaderCase{"AxisAndOutlinePointsKeptApart",
                   ParseEllipseAnnotations,
                   "<Ellipse><Points><Point>3,3</Point></Points><AxisPoints><Point>1,1</Point></"
                   "AxisPoints>"
                   "<Points><Point>4,4</Point></Points><AxisPoints><Point>2,2</Point></"
                   "AxisPoints></Ellipse>",
                   {Ellipse({{"axis_points", "1,1,2,2"}, {"points", "3,3,4,4"}})}},
        ReaderCase{"DirectPointsNotRead",
                   ParseEllipseAnnotations,
                   "<Ellipse><Point>9,9</Point><AxisPoints><Point>1,1</Point></"
                   "AxisPoints><Point>8,8</Point></Ellipse>",
                   {Ellipse({{"axis_points", "1,1"}})}},
        ReaderCase{
            "PointsAtAnyDepthBelowTheContainers",
            ParseEllipseAnnotations,
            "<Ellipse><AxisPoints><Group><Point>1,1</Point></Group><Point>2,2</Point></AxisPoints>"
            "<Points><A><B><Point>3,3</Point></B></A><Point>4,4</Point></Points></Ellipse>",
            {Ellipse({{"axis_points", "1,1,2,2"}, {"points", "3,3,4,4"}})}},
        ReaderCase{"PointInsidePointTakenInDocumentOrder",
                   ParseEllipseAnnotations,
                   "<Ellipse><Points><Point>1,1<Point>2,2</Point></Point><Point>3,3</Point></"
                   "Points></Ellipse>",
                   {Ellipse({{"points", "1,1,2,2,3,3"}})}},
        ReaderCase{
            "AxisPointsInsidePointsCountAsPoints",
            ParseEllipseAnnotations,
            "<Ellipse><Points><AxisPoints><Point>1,1</Point></AxisPoints></Points></Ellipse>",
            {Ellipse({{"points", "1,1"}})}},
        ReaderCase{
            "ContainersBelowAnotherElementNotRead",
            ParseEllipseAnnotations,
            "<Ellipse><Shape><AxisPoints><Point>1,1</Point></AxisPoints><Points><Point>2,2</Point>"
            "</Points><HeightPoint>3,3</HeightPoint><Center>4,4</Center></Shape></Ellipse>",
            {Ellipse({})}},
        ReaderCase{
            "FirstOfTwoHeightPoints",
            ParseEllipseAnnotations,
            "<Ellipse><HeightPoint>1,1</HeightPoint><HeightPoint>2,2</HeightPoint></Ellipse>",
            {Ellipse({{"height_point", "1,1"}})}},
        ReaderCase{"EmptyContainers",
                   ParseEllipseAnnotations,
                   "<Ellipse><AxisPoints/><Points></Points><HeightPoint/></Ellipse>",
                   {Ellipse({})}},
        ReaderCase{
            "EmptyPointsInsideContainers",
            ParseEllipseAnnotations,
            "<Ellipse><AxisPoints><Point/><Point>1,1</Point></AxisPoints><Points><Point>2,2</Point>"
            "<Point/></Points></Ellipse>",
            {Ellipse({{"axis_points", "1,1"}, {"points", "2,2,"}})}},
        ReaderCase{"InMask",
                   ParseEllipseAnnotations,
                   "<Mask Index=\"8\"><Ellipse Index=\"1\"/></Mask>",
                   {Ellipse({{"index", "1"}, {"mask_id", "8"}})}}),
    CaseName);

// Has the record keys of a Rectangle but gathers points as an Ellipse does, from Points containers
// that are direct children. A direct Point is therefore ignored: 9,9 is dropped and 1,1 is kept,
// the reverse of the Rectangle rule. A Group between Points and Point does no harm, whereas an
// Outline around Points hides the whole container. Center must still be a direct child, so one
// inside Points is not read, and AxisPoints and HeightPoint add neither values nor keys.
INSTANTIATE_TEST_SUITE_P(
    FreehandContour, AreaShapes,
    ::testing::Values(
        ReaderCase{"AllFields",
                   ParseFreehandContourAnnotations,
                   "<FreehandContour Index=\"6\" Color=\"#ABCDEF\" Description=\"outline\" "
                   "Label=\"organ\">"
                   "<Center>1,1</Center><Points><Point>0,0</Point><Point>2,0</Point><Point>2,2</"
                   "Point></Points>"
                   "</FreehandContour>",
                   {Area({{"index", "6"},
                          {"color", "#ABCDEF"},
                          {"description", "outline"},
                          {"label", "organ"},
                          {"center", "1,1"},
                          {"points", "0,0,2,0,2,2"}})}},
        ReaderCase{"DirectPointsNotRead",
                   ParseFreehandContourAnnotations,
                   "<FreehandContour><Point>9,9</Point><Points><Point>1,1</Point></Points></"
                   "FreehandContour>",
                   {Area({{"points", "1,1"}})}},
        ReaderCase{
            "PointTwoLevelsBelowPoints",
            ParseFreehandContourAnnotations,
            "<FreehandContour><Points><Group><Point>1,1</Point></Group><Point>2,2</Point></Points>"
            "</FreehandContour>",
            {Area({{"points", "1,1,2,2"}})}},
        ReaderCase{"TwoPointsContainersInDocumentOrder",
                   ParseFreehandContourAnnotations,
                   "<FreehandContour><Points><Point>1,1</Point></Points><Center>0,0</Center>"
                   "<Points><Point>2,2</Point></Points></FreehandContour>",
                   {Area({{"center", "0,0"}, {"points", "1,1,2,2"}})}},
        ReaderCase{"PointsBelowAnotherElementNotRead",
                   ParseFreehandContourAnnotations,
                   "<FreehandContour><Outline><Points><Point>1,1</Point></Points></Outline></"
                   "FreehandContour>",
                   {Area({})}},
        ReaderCase{"NestedCenterNotRead",
                   ParseFreehandContourAnnotations,
                   "<FreehandContour><Points><Center>1,1</Center></Points></FreehandContour>",
                   {Area({})}},
        ReaderCase{"AxisPointsNotRead",
                   ParseFreehandContourAnnotations,
                   "<FreehandContour><AxisPoints><Point>1,1</Point></AxisPoints><HeightPoint>2,2</"
                   "HeightPoint>"
                   "</FreehandContour>",
                   {Area({})}}),
    CaseName);

}  // namespace
