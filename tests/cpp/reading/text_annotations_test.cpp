/*
 * Checks, case by case, which records the library gives for Text and ArrowText elements in small
 * XML snippets. A case carries the reader function, its XML and the expected records as data, so
 * one fixture and one test body serve both readers, and the two tables differ in function and key
 * set. The runner hands a ReaderCase to the test, which passes it on to ExpectRecords. The two
 * kinds meet where a Text element sits inside an ArrowText: both readers then look at it, under
 * different rules.
 */
#include <string>

#include <gtest/gtest.h>

#include "reading/annotation_reading.h"
#include "reading_test_support.h"

namespace {

using quorin::testing::CaseName;
using quorin::testing::ExpectRecords;
using quorin::testing::kArrowTextKeys;
using quorin::testing::kTextKeys;
using quorin::testing::ReaderCase;
using quorin::testing::RecordOf;

// Builds an expected record from the fields that a case names. The key list goes along because the
// kinds have different fields: Text has labelColor, position and content, while ArrowText has
// color, center, start_point, end_point and text.
AnnotationRecord Text(const AnnotationRecord& values) { return RecordOf(kTextKeys, values); }
// ArrowText({}) stands for an element that was found but gave no values, which is not the same as
// the empty list {} for no element found.
AnnotationRecord ArrowText(const AnnotationRecord& values) {
  return RecordOf(kArrowTextKeys, values);
}

// Holds no state: each case brings its own reader, so both instantiations can share this fixture.
class TextAnnotations : public ::testing::TestWithParam<ReaderCase> {};

// A new reading rule needs a new table entry, not a new test, as long as it can be put as XML in
// and records out.
TEST_P(TextAnnotations, GiveTheirRecords) { ExpectRecords(GetParam()); }

// A missing or empty Index suppresses the record: in WithoutIndexGivesNoRecord three Text elements
// go in and the one with Index 3 comes out. Elements inside a Mask or an ArrowText are found too,
// but position and content come from direct children, and of two the first counts. An empty child
// reads like a missing one. The AllFields string is split after \x9F because a hex escape takes in
// every hex digit that follows and would swallow the e of the next piece.
INSTANTIATE_TEST_SUITE_P(
    Text, TextAnnotations,
    ::testing::Values(
        ReaderCase{"AllFields",
                   ParseTextAnnotations,
                   "<Text Index=\"13\" LabelColor=\"#FFFFFF\" TextColor=\"#FFFF00\" "
                   "ShadowColor=\"#000000\" "
                   "BackgroundColor=\"#202020\" Description=\"note\" "
                   "Label=\"cyst\"><Position>20,20</Position>"
                   "<Content>Gr\xC3\xB6\xC3\x9F"
                   "e 4 mm</Content></Text>",
                   {Text({{"index", "13"},
                          {"labelColor", "#FFFFFF"},
                          {"textColor", "#FFFF00"},
                          {"shadowColor", "#000000"},
                          {"backgroundColor", "#202020"},
                          {"description", "note"},
                          {"label", "cyst"},
                          {"position", "20,20"},
                          {"content",
                           "Gr\xC3\xB6\xC3\x9F"
                           "e 4 mm"}})}},
        ReaderCase{"NoTexts",
                   ParseTextAnnotations,
                   "<Annotation><ArrowText Index=\"1\"/></Annotation>",
                   {}},
        ReaderCase{"WithoutIndexGivesNoRecord",
                   ParseTextAnnotations,
                   "<Annotation><Text><Content>a</Content></Text><Text Index=\"\">b</Text><Text "
                   "Index=\"3\"/>"
                   "</Annotation>",
                   {Text({{"index", "3"}})}},
        ReaderCase{"ColorAndCenterNotRead",
                   ParseTextAnnotations,
                   "<Text Index=\"1\" "
                   "Color=\"#F00\"><Center>5,5</Center><StartPoint>0,0</StartPoint></Text>",
                   {Text({{"index", "1"}})}},
        ReaderCase{"EmptyContent",
                   ParseTextAnnotations,
                   "<Text Index=\"1\"><Content/><Position></Position></Text>",
                   {Text({{"index", "1"}})}},
        ReaderCase{
            "GrandchildContentNotFound",
            ParseTextAnnotations,
            "<Text "
            "Index=\"1\"><Body><Content>hidden</Content><Position>1,1</Position></Body></Text>",
            {Text({{"index", "1"}})}},
        ReaderCase{"FirstOfTwoPositions",
                   ParseTextAnnotations,
                   "<Text Index=\"1\"><Position>1,1</Position><Position>2,2</Position></Text>",
                   {Text({{"index", "1"}, {"position", "1,1"}})}},
        ReaderCase{"OwnTextIsNotContent",
                   ParseTextAnnotations,
                   "<Text Index=\"1\">loose words<Content>kept</Content></Text>",
                   {Text({{"index", "1"}, {"content", "kept"}})}},
        ReaderCase{"InMaskWithoutMaskId",
                   ParseTextAnnotations,
                   "<Mask Index=\"2\"><Text Index=\"1\"/></Mask>",
                   {Text({{"index", "1"}})}},
        ReaderCase{"ArrowTextChildWithoutIndexGivesNoRecord",
                   ParseTextAnnotations,
                   "<ArrowText Index=\"14\"><Text>arrow note</Text></ArrowText>",
                   {}},
        ReaderCase{
            "ArrowTextChildWithIndexIsItsOwnRecord",
            ParseTextAnnotations,
            "<ArrowText Index=\"14\" Color=\"outer\" TextColor=\"outer\"><Position>9,9</Position>"
            "<Text Index=\"21\" TextColor=\"#0F0\" Label=\"own\">arrow note<Position>3,4</Position>"
            "<Content>inside</Content></Text></ArrowText>",
            {Text({{"index", "21"},
                   {"textColor", "#0F0"},
                   {"label", "own"},
                   {"position", "3,4"},
                   {"content", "inside"}})}}),
    CaseName);

// Unlike Text, an ArrowText without an Index still gives a record, so two bare elements give two.
// The text field is the first Text child's own text, whether or not that child has an Index, and
// leaves out what the child's children hold: "indexed", not "indexedc". An empty first child hides
// the second, so FirstOfTwoTextChildren expects no text. Parts wrapped in another element are not
// found, and a surrounding Mask adds nothing to the record.
INSTANTIATE_TEST_SUITE_P(
    ArrowText, TextAnnotations,
    ::testing::Values(
        ReaderCase{
            "AllFields",
            ParseArrowTextAnnotations,
            "<ArrowText Index=\"14\" Color=\"#FF00FF\" TextColor=\"#000000\" ShadowColor=\"#111\" "
            "BackgroundColor=\"#222\" Description=\"pointer\" Label=\"cyst\"><Center>5,5</Center>"
            "<StartPoint>0,0</StartPoint><EndPoint>10,10</EndPoint><Text>arrow "
            "note</Text></ArrowText>",
            {ArrowText({{"index", "14"},
                        {"color", "#FF00FF"},
                        {"textColor", "#000000"},
                        {"shadowColor", "#111"},
                        {"backgroundColor", "#222"},
                        {"description", "pointer"},
                        {"label", "cyst"},
                        {"center", "5,5"},
                        {"start_point", "0,0"},
                        {"end_point", "10,10"},
                        {"text", "arrow note"}})}},
        ReaderCase{"NoArrowTexts",
                   ParseArrowTextAnnotations,
                   "<Annotation><Text Index=\"1\"/></Annotation>",
                   {}},
        ReaderCase{"WithoutIndexGivesARecord",
                   ParseArrowTextAnnotations,
                   "<Annotation><ArrowText/><ArrowText Index=\"\"/></Annotation>",
                   {ArrowText({}), ArrowText({})}},
        ReaderCase{"LabelColorNotRead",
                   ParseArrowTextAnnotations,
                   "<ArrowText "
                   "LabelColor=\"#FFF\"><Position>1,1</Position><Content>c</Content></ArrowText>",
                   {ArrowText({})}},
        ReaderCase{"TextIsTheChildsTextWhateverItsIndex",
                   ParseArrowTextAnnotations,
                   "<Annotation><ArrowText Index=\"1\"><Text>plain</Text></ArrowText>"
                   "<ArrowText Index=\"2\"><Text Index=\"21\" "
                   "Label=\"own\">indexed<Content>c</Content></Text>"
                   "</ArrowText></Annotation>",
                   {ArrowText({{"index", "1"}, {"text", "plain"}}),
                    ArrowText({{"index", "2"}, {"text", "indexed"}})}},
        ReaderCase{"FirstOfTwoTextChildren",
                   ParseArrowTextAnnotations,
                   "<ArrowText><Text/><Text>second</Text></ArrowText>",
                   {ArrowText({})}},
        ReaderCase{"GrandchildrenNotFound",
                   ParseArrowTextAnnotations,
                   "<ArrowText><Arrow><Center>1,1</Center><StartPoint>0,0</"
                   "StartPoint><EndPoint>2,2</EndPoint>"
                   "<Text>t</Text></Arrow></ArrowText>",
                   {ArrowText({})}},
        ReaderCase{"InMaskWithoutMaskId",
                   ParseArrowTextAnnotations,
                   "<Mask Index=\"2\"><ArrowText Index=\"1\"/></Mask>",
                   {ArrowText({{"index", "1"}})}}),
    CaseName);

}  // namespace
