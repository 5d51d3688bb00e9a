/*
 * Runs the readers for CobbAngle and Deviation elements on small XML texts and compares the
 * records they return with expected ones. Each row carries its own reader function, so a single
 * test body serves both element types and the tables hold the rules. An expected list has one
 * record per measurement element, in document order, with the fields of its PolyLine and Angle
 * parts flattened into prefixed keys such as polyline_points and angle_center. An empty expected
 * list means that no measurement element was found, which differs from a list holding one record
 * without values.
 */
#include <string>

#include <gtest/gtest.h>

#include "reading/annotation_reading.h"
#include "reading_test_support.h"

namespace {

using quorin::testing::CaseName;
using quorin::testing::ExpectRecords;
using quorin::testing::kCompoundAngleKeys;
using quorin::testing::ReaderCase;
using quorin::testing::RecordOf;

// Lets a row name just the fields it expects to be filled, while kCompoundAngleKeys ties each
// expected record to the same set of keys. Compound({}) is therefore the record of an element that
// yielded no values, as for a bare CobbAngle element, and must not be shortened to an empty list,
// which would expect no record at all.
AnnotationRecord Compound(const AnnotationRecord& values) {
  return RecordOf(kCompoundAngleKeys, values);
}

// Has no state or setup of its own. It exists so that the two instantiations below can share one
// parameterised body, and a further reader with the same record shape would need just another
// table.
class CompoundAngles : public ::testing::TestWithParam<ReaderCase> {};

// The row is handed over whole because the helper needs the reader, the XML and the expected list
// together.
TEST_P(CompoundAngles, GiveTheirRecords) { ExpectRecords(GetParam()); }

// A part counts only as a direct child of CobbAngle, but inside it centers and points are found at
// any depth. The first Center in document order wins even when nested or empty, so "deep" beats
// "direct", and an empty Center followed by 2,2 leaves angle_center empty. Points of repeated
// parts are joined with commas, and a comma is added only once there is text before it: empty,
// 1,1, empty gives "1,1,". Since the search has no depth limit, a CobbAngle nested in a PolyLine
// lends its point 2,2 to the outer record as well as its own.
INSTANTIATE_TEST_SUITE_P(
    CobbAngle, CompoundAngles,
    ::testing::Values(
        ReaderCase{
            "AllFields",
            ParseCobbAngleAnnotations,
            "<CobbAngle Index=\"15\" Color=\"#00FFFF\" Description=\"scoliosis\" Label=\"spine\">"
            "<PolyLine><Center>3,3</Center><Point>1,1</Point><Point>5,5</Point></PolyLine>"
            "<Angle "
            "Index=\"16\"><Center>9,9</Center><Point>8,8</Point><Point>9,9</Point></Angle></"
            "CobbAngle>",
            {Compound({{"index", "15"},
                       {"color", "#00FFFF"},
                       {"description", "scoliosis"},
                       {"label", "spine"},
                       {"polyline_center", "3,3"},
                       {"polyline_points", "1,1,5,5"},
                       {"angle_center", "9,9"},
                       {"angle_points", "8,8,9,9"}})}},
        ReaderCase{
            "NoAttributesNoChildren", ParseCobbAngleAnnotations, "<CobbAngle/>", {Compound({})}},
        ReaderCase{"NoCobbAngles",
                   ParseCobbAngleAnnotations,
                   "<Annotation><Deviation Index=\"1\"/><PolyLine Index=\"2\"/></Annotation>",
                   {}},
        ReaderCase{"PointsAtAnyDepthInDocumentOrder",
                   ParseCobbAngleAnnotations,
                   "<CobbAngle><PolyLine><Point>1,2</Point><Segment><Point>3,4</Point></Segment>"
                   "<Point>5,6</Point></PolyLine></CobbAngle>",
                   {Compound({{"polyline_points", "1,2,3,4,5,6"}})}},
        ReaderCase{
            "TwoPolyLinePartsJoinedFirstCenterWins",
            ParseCobbAngleAnnotations,
            "<CobbAngle><PolyLine><Point>1,1</Point><Group><Center>c1</Center></Group></PolyLine>"
            "<PolyLine><Center>c2</Center><Point>2,2</Point></PolyLine></CobbAngle>",
            {Compound({{"polyline_center", "c1"}, {"polyline_points", "1,1,2,2"}})}},
        ReaderCase{"NestedCenterBeforeALaterDirectOne",
                   ParseCobbAngleAnnotations,
                   "<CobbAngle><Angle><Arm><Center>deep</Center></Arm><Center>direct</Center></"
                   "Angle></CobbAngle>",
                   {Compound({{"angle_center", "deep"}})}},
        ReaderCase{"EmptyFirstCenterIsTheCenter",
                   ParseCobbAngleAnnotations,
                   "<CobbAngle><Angle><Center/><Center>2,2</Center></Angle></CobbAngle>",
                   {Compound({})}},
        ReaderCase{"DirectCenterAndPointNotRead",
                   ParseCobbAngleAnnotations,
                   "<CobbAngle><Center>0,0</Center><Point>1,1</Point></CobbAngle>",
                   {Compound({})}},
        ReaderCase{"PartsBelowAnotherElementNotRead",
                   ParseCobbAngleAnnotations,
                   "<CobbAngle><Parts><PolyLine><Point>1,1</Point></PolyLine><Angle><Center>2,2</"
                   "Center></Angle>"
                   "</Parts></CobbAngle>",
                   {Compound({})}},
        ReaderCase{"PartsNeverBorrowFromEachOther",
                   ParseCobbAngleAnnotations,
                   "<CobbAngle><PolyLine><Point>1,1</Point></PolyLine><Angle><Center>9,9</Center></"
                   "Angle></CobbAngle>",
                   {Compound({{"polyline_points", "1,1"}, {"angle_center", "9,9"}})}},
        ReaderCase{"PartAttributesNotRead",
                   ParseCobbAngleAnnotations,
                   "<CobbAngle><PolyLine Index=\"20\" Color=\"c\" Label=\"l\"/><Angle "
                   "Description=\"d\"/></CobbAngle>",
                   {Compound({})}},
        ReaderCase{"EmptyPointsFollowJoin",
                   ParseCobbAngleAnnotations,
                   "<CobbAngle><PolyLine><Point/><Point>1,1</Point><Point/></PolyLine></CobbAngle>",
                   {Compound({{"polyline_points", "1,1,"}})}},
        ReaderCase{
            "SuccessiveMeasurementsDoNotMix",
            ParseCobbAngleAnnotations,
            "<Annotation><CobbAngle Index=\"1\"><PolyLine><Point>1,1</Point></PolyLine>"
            "<Angle><Center>a</Center></Angle></CobbAngle>"
            "<CobbAngle Index=\"2\"><Angle><Point>2,2</Point></Angle></CobbAngle></Annotation>",
            {Compound({{"index", "1"}, {"polyline_points", "1,1"}, {"angle_center", "a"}}),
             Compound({{"index", "2"}, {"angle_points", "2,2"}})}},
        ReaderCase{
            "CobbAngleInsideCobbAngle",
            ParseCobbAngleAnnotations,
            "<CobbAngle Index=\"1\"><PolyLine><CobbAngle Index=\"2\"><PolyLine><Point>2,2</Point>"
            "</PolyLine></CobbAngle></PolyLine></CobbAngle>",
            {Compound({{"index", "1"}, {"polyline_points", "2,2"}}),
             Compound({{"index", "2"}, {"polyline_points", "2,2"}})}}),
    CaseName);

// Row names such as AllFields may recur here because the Deviation prefix keeps the full test
// names apart; within one instantiation they must be unique. The table is shorter than the one
// above and confirms the same record shape and deep point search for the second reader. It also
// fixes that a surrounding Mask leaves no trace: with Mask Index 3 around Deviation Index 1, the
// record carries index 1 and no value from the mask.
INSTANTIATE_TEST_SUITE_P(
    Deviation, CompoundAngles,
    ::testing::Values(
        ReaderCase{"AllFields",
                   ParseDeviationAnnotations,
                   "<Deviation Index=\"17\" Color=\"c\" Description=\"d\" Label=\"l\">"
                   "<PolyLine><Center>1,1</Center><Point>2,2</Point></PolyLine>"
                   "<Angle><Center>4,4</Center><Point>3,3</Point></Angle></Deviation>",
                   {Compound({{"index", "17"},
                              {"color", "c"},
                              {"description", "d"},
                              {"label", "l"},
                              {"polyline_center", "1,1"},
                              {"polyline_points", "2,2"},
                              {"angle_center", "4,4"},
                              {"angle_points", "3,3"}})}},
        ReaderCase{
            "NoAttributesNoChildren", ParseDeviationAnnotations, "<Deviation/>", {Compound({})}},
        ReaderCase{"NoDeviations",
                   ParseDeviationAnnotations,
                   "<Annotation><CobbAngle Index=\"1\"/></Annotation>",
                   {}},
        ReaderCase{"InMaskWithoutMaskId",
                   ParseDeviationAnnotations,
                   "<Mask Index=\"3\"><Deviation Index=\"1\"/></Mask>",
                   {Compound({{"index", "1"}})}},
        ReaderCase{"PointsAtAnyDepth",
                   ParseDeviationAnnotations,
                   "<Deviation><Angle><A><B><Point>1,1</Point></B></A></Angle></Deviation>",
                   {Compound({{"angle_points", "1,1"}})}}),
    CaseName);

}  // namespace
