/*
 * Runs five readers for line-like elements, Ruler, Line, PolyLine, FreehandPolyLine and Angle,
 * through one shared test body. Each row pairs a reader with an XML text and the records it should
 * return, and each element type has its own table. Two record shapes are in use: one with a start
 * and an end point, the other with a joined list of points. The tables look alike but pin down
 * real differences, chiefly whether an element without an Index still gives a record and where its
 * points may stand. A rule seen in one table should not be carried over to another reader.
 */
#include <string>

#include <gtest/gtest.h>

#include "reading/annotation_reading.h"
#include "reading_test_support.h"

namespace {

using quorin::testing::CaseName;
using quorin::testing::ExpectRecords;
using quorin::testing::kPolyLineKeys;
using quorin::testing::kRulerKeys;
using quorin::testing::ReaderCase;
using quorin::testing::RecordOf;

// Builds expected records for Ruler and Line, which share kRulerKeys. Rows list only the fields
// they expect to be filled, so Straight({}) stands for an element that was found but yielded no
// values, while an empty list stands for no element found.
AnnotationRecord Straight(const AnnotationRecord& values) { return RecordOf(kRulerKeys, values); }
// Builds expected records for PolyLine, FreehandPolyLine and Angle. Their points end up in one
// comma-joined string, so the points 1,1 and 2,3 are written as "1,1,2,3", and the border between
// two points is no longer marked in the text.
AnnotationRecord Bent(const AnnotationRecord& values) { return RecordOf(kPolyLineKeys, values); }

// Carries no state; the reader under test comes from the row, which lets five tables reuse one
// body.
class LineMeasurements : public ::testing::TestWithParam<ReaderCase> {};

// A failure here may come from any of the five readers; the instantiation prefix in the full test
// name, such as Ruler or Angle, tells which.
TEST_P(LineMeasurements, GiveTheirRecords) { ExpectRecords(GetParam()); }

// A Ruler gives a record even without an Index, unlike PolyLine and Angle further down. Its center
// and end points are read from direct children only, so the same elements wrapped in Ends leave
// the record empty. When a name repeats, the first is taken: start points 1,1 and 2,2 with end
// points 3,3 and 4,4 give 1,1 and 3,3. Point elements have no place in this shape and are ignored,
// and a surrounding Mask does not pass on its own Index.
INSTANTIATE_TEST_SUITE_P(
    Ruler, LineMeasurements,
    ::testing::Values(
        ReaderCase{"AllFields",
                   ParseRulerAnnotations,
                   "<Ruler Index=\"8\" Color=\"#FFFF00\" Description=\"length\" "
                   "Label=\"lesion\"><Center>15,10</Center>"
                   "<StartPoint>10,10</StartPoint><EndPoint>20,10</EndPoint></Ruler>",
                   {Straight({{"index", "8"},
                              {"color", "#FFFF00"},
                              {"description", "length"},
                              {"label", "lesion"},
                              {"center", "15,10"},
                              {"start_point", "10,10"},
                              {"end_point", "20,10"}})}},
        ReaderCase{"FirstOfTwoStartPoints",
                   ParseRulerAnnotations,
                   "<Ruler><StartPoint>1,1</StartPoint><StartPoint>2,2</StartPoint><EndPoint>3,3</"
                   "EndPoint>"
                   "<EndPoint>4,4</EndPoint></Ruler>",
                   {Straight({{"start_point", "1,1"}, {"end_point", "3,3"}})}},
        ReaderCase{
            "GrandchildrenNotFound",
            ParseRulerAnnotations,
            "<Ruler><Ends><StartPoint>1,1</StartPoint><EndPoint>2,2</EndPoint><Center>0,0</Center>"
            "</Ends></Ruler>",
            {Straight({})}},
        ReaderCase{"PointsNotRead",
                   ParseRulerAnnotations,
                   "<Ruler><Point>1,1</Point><Points><Point>2,2</Point></Points></Ruler>",
                   {Straight({})}},
        ReaderCase{"InMaskWithoutMaskId",
                   ParseRulerAnnotations,
                   "<Mask Index=\"2\"><Ruler Index=\"1\"/></Mask>",
                   {Straight({{"index", "1"}})}},
        ReaderCase{"WithoutIndexGivesARecord",
                   ParseRulerAnnotations,
                   "<Ruler><StartPoint>0,0</StartPoint></Ruler>",
                   {Straight({{"start_point", "0,0"}})}}),
    CaseName);

// Element names must match in full. Of PolyLine, FreehandPolyLine, Line and Lines with indexes 1
// to 4, only index 3 is returned, so a match on part of the name would fail here. A bare Line
// still gives one record, as with Ruler.
INSTANTIATE_TEST_SUITE_P(
    Line, LineMeasurements,
    ::testing::Values(
        ReaderCase{
            "AllFields",
            ParseLineAnnotations,
            "<Line Index=\"9\" Color=\"c\" Description=\"d\" Label=\"l\"><Center>4,4</Center>"
            "<StartPoint>0,0</StartPoint><EndPoint>9,9</EndPoint></Line>",
            {Straight({{"index", "9"},
                       {"color", "c"},
                       {"description", "d"},
                       {"label", "l"},
                       {"center", "4,4"},
                       {"start_point", "0,0"},
                       {"end_point", "9,9"}})}},
        ReaderCase{"NoAttributesNoChildren", ParseLineAnnotations, "<Line/>", {Straight({})}},
        ReaderCase{
            "OnlyLinesNotPolyLines",
            ParseLineAnnotations,
            "<Annotation><PolyLine Index=\"1\"/><FreehandPolyLine Index=\"2\"/><Line Index=\"3\"/>"
            "<Lines Index=\"4\"/></Annotation>",
            {Straight({{"index", "3"}})}}),
    CaseName);

// An Index that is missing or empty drops the element, so four PolyLines of which two have an
// Index give two records, and list positions do not correspond to element positions. The same
// condition decides whether a part of a CobbAngle or Deviation appears here: with an Index it
// becomes a record of its own, without the outer Color. Only direct Point children are joined, so
// 7,7 inside Group is left out of "1,1,5,5". Empty points still take part once text exists: empty,
// 1,2, empty, 3,4 gives "1,2,,3,4", with no leading comma.
INSTANTIATE_TEST_SUITE_P(
    PolyLine, LineMeasurements,
    ::testing::Values(
        ReaderCase{"AllFields",
                   ParsePolyLineAnnotations,
                   "<PolyLine Index=\"10\" Color=\"#808080\" Description=\"path\" "
                   "Label=\"vessel\"><Center>1,2</Center>"
                   "<Point>1,1</Point><Point>2,3</Point></PolyLine>",
                   {Bent({{"index", "10"},
                          {"color", "#808080"},
                          {"description", "path"},
                          {"label", "vessel"},
                          {"center", "1,2"},
                          {"points", "1,1,2,3"}})}},
        ReaderCase{"ListShorterThanElements",
                   ParsePolyLineAnnotations,
                   "<Annotation><PolyLine Index=\"1\"/><PolyLine/><PolyLine Index=\"\"/><PolyLine "
                   "Index=\"4\"/>"
                   "</Annotation>",
                   {Bent({{"index", "1"}}), Bent({{"index", "4"}})}},
        ReaderCase{"NoPoints",
                   ParsePolyLineAnnotations,
                   "<PolyLine Index=\"1\"><Center>0,0</Center></PolyLine>",
                   {Bent({{"index", "1"}, {"center", "0,0"}})}},
        ReaderCase{"GrandchildPointsNotRead",
                   ParsePolyLineAnnotations,
                   "<PolyLine "
                   "Index=\"1\"><Points><Point>1,1</Point></Points><Point>2,2</Point></PolyLine>",
                   {Bent({{"index", "1"}, {"points", "2,2"}})}},
        ReaderCase{
            "EmptyPointTextsFollowJoin",
            ParsePolyLineAnnotations,
            "<PolyLine Index=\"1\"><Point/><Point>1,2</Point><Point/><Point>3,4</Point></PolyLine>",
            {Bent({{"index", "1"}, {"points", "1,2,,3,4"}})}},
        ReaderCase{"InMaskWithoutMaskId",
                   ParsePolyLineAnnotations,
                   "<Mask Index=\"2\"><PolyLine Index=\"1\"/></Mask>",
                   {Bent({{"index", "1"}})}},
        ReaderCase{
            "PartOfCobbAngleWithIndexIsItsOwnRecord",
            ParsePolyLineAnnotations,
            "<CobbAngle Index=\"15\" Color=\"outer\"><PolyLine Index=\"20\" Label=\"part\">"
            "<Center>3,3</Center><Point>1,1</Point><Group><Point>7,7</Point><Center>9,9</Center></"
            "Group>"
            "<Point>5,5</Point></PolyLine></CobbAngle>",
            {Bent({{"index", "20"}, {"label", "part"}, {"center", "3,3"}, {"points", "1,1,5,5"}})}},
        ReaderCase{
            "PartsWithoutIndexGiveNoRecord",
            ParsePolyLineAnnotations,
            "<Annotation><CobbAngle Index=\"1\"><PolyLine><Point>1,1</Point></PolyLine></CobbAngle>"
            "<Deviation Index=\"2\"><PolyLine Index=\"\"/></Deviation></Annotation>",
            {}},
        ReaderCase{"PartOfDeviationWithIndex",
                   ParsePolyLineAnnotations,
                   "<Deviation><PolyLine Index=\"5\"><Point>2,2</Point></PolyLine></Deviation>",
                   {Bent({{"index", "5"}, {"points", "2,2"}})}}),
    CaseName);

// This reader differs from the PolyLine one in both main rules. Elements without an Index are
// kept, so two of them give two records without values. Points count only inside a Points
// container, at any depth below it, and direct Point children are ignored. Several containers are
// joined in document order, so 1,1 in the first and 2,2 in the second give "1,1,2,2" while the
// loose 9,9 between them is skipped. A plain PolyLine is not picked up, even with an Index.
INSTANTIATE_TEST_SUITE_P(
    FreehandPolyLine, LineMeasurements,
    ::testing::Values(
        ReaderCase{"AllFields",
                   ParseFreehandPolyLineAnnotations,
                   "<FreehandPolyLine Index=\"11\" Color=\"c\" Description=\"d\" "
                   "Label=\"l\"><Center>7,7</Center>"
                   "<Points><Point>7,7</Point><Point>8,8</Point></Points></FreehandPolyLine>",
                   {Bent({{"index", "11"},
                          {"color", "c"},
                          {"description", "d"},
                          {"label", "l"},
                          {"center", "7,7"},
                          {"points", "7,7,8,8"}})}},
        ReaderCase{"WithoutIndexGivesARecord",
                   ParseFreehandPolyLineAnnotations,
                   "<Annotation><FreehandPolyLine/><FreehandPolyLine Index=\"\"/></Annotation>",
                   {Bent({}), Bent({})}},
        ReaderCase{"DirectPointsNotRead",
                   ParseFreehandPolyLineAnnotations,
                   "<FreehandPolyLine><Point>1,1</Point><Point>2,2</Point></FreehandPolyLine>",
                   {Bent({})}},
        ReaderCase{
            "PointsAtAnyDepthBelowPoints",
            ParseFreehandPolyLineAnnotations,
            "<FreehandPolyLine><Points><A><B><Point>1,1</Point></B></A><Point>2,2</Point></Points>"
            "</FreehandPolyLine>",
            {Bent({{"points", "1,1,2,2"}})}},
        ReaderCase{"TwoPointsContainersFirstFirst",
                   ParseFreehandPolyLineAnnotations,
                   "<FreehandPolyLine><Points><Point>1,1</Point></Points><Point>9,9</Point>"
                   "<Points><Point>2,2</Point></Points></FreehandPolyLine>",
                   {Bent({{"points", "1,1,2,2"}})}},
        ReaderCase{"NotAPolyLine",
                   ParseFreehandPolyLineAnnotations,
                   "<Annotation><PolyLine Index=\"1\"><Point>1,1</Point></PolyLine></Annotation>",
                   {}}),
    CaseName);

// Angle follows the PolyLine rules: a non-empty Index is required, and center and points must be
// direct children. In the Arm row the Index alone makes the record, while the nested 1,1 and 2,2
// are not read. This is stricter than the search applied when an Angle is read as a part of a
// CobbAngle, where nested points do count. The same Angle can thus feed two results, its parent's
// record and, if it has an Index, one here with its own Color.
INSTANTIATE_TEST_SUITE_P(
    Angle, LineMeasurements,
    ::testing::Values(
        ReaderCase{
            "AllFields",
            ParseAngleAnnotations,
            "<Angle Index=\"12\" Color=\"c\" Description=\"d\" Label=\"l\"><Center>0,0</Center>"
            "<Point>1,0</Point><Point>0,0</Point><Point>0,1</Point></Angle>",
            {Bent({{"index", "12"},
                   {"color", "c"},
                   {"description", "d"},
                   {"label", "l"},
                   {"center", "0,0"},
                   {"points", "1,0,0,0,0,1"}})}},
        ReaderCase{"WithoutIndexGivesNoRecord",
                   ParseAngleAnnotations,
                   "<Annotation><Angle><Point>1,1</Point></Angle><Angle Index=\"\"/><Angle "
                   "Index=\"3\"/></Annotation>",
                   {Bent({{"index", "3"}})}},
        ReaderCase{"GrandchildPointsNotRead",
                   ParseAngleAnnotations,
                   "<Angle Index=\"1\"><Arm><Point>1,1</Point><Center>2,2</Center></Arm></Angle>",
                   {Bent({{"index", "1"}})}},
        ReaderCase{
            "PartOfCobbAngleWithIndexIsItsOwnRecord",
            ParseAngleAnnotations,
            "<CobbAngle Index=\"15\"><PolyLine Index=\"20\"/><Angle Index=\"16\" Color=\"part\">"
            "<Center>9,9</Center><Point>8,8</Point><Point>9,9</Point></Angle></CobbAngle>",
            {Bent({{"index", "16"}, {"color", "part"}, {"center", "9,9"}, {"points", "8,8,9,9"}})}},
        ReaderCase{"PartsWithoutIndexGiveNoRecord",
                   ParseAngleAnnotations,
                   "<Annotation><CobbAngle><Angle><Point>1,1</Point></Angle></CobbAngle>"
                   "<Deviation><Angle/></Deviation></Annotation>",
                   {}}),
    CaseName);

}  // namespace
