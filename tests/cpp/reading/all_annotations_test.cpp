/*
 * Checks the map that GetAllAnnotations builds, one list of records for each annotation kind,
 * against a prepared file and against small inline documents. The fixture reads the prepared file
 * once through the path form, with standard output captured, and its tests then query that one
 * shared result: its keys, the printed path, the order of records, masks and parts. The remaining
 * tests make their own documents and mostly feed the same XML to the document form and to the path
 * form. Expected records come from RecordOf, so a key that a table leaves out is expected to be
 * present and empty.
 */
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reading/annotation_reading.h"
#include "reading_test_support.h"
#include "test_support.h"

namespace {

using quorin::testing::DataPath;
using quorin::testing::DocumentFrom;
using quorin::testing::IndicesOf;
using quorin::testing::kAnnotationKinds;
using quorin::testing::kAreaShapeKeys;
using quorin::testing::kArrowTextKeys;
using quorin::testing::kCompoundAngleKeys;
using quorin::testing::KindUnderTest;
using quorin::testing::kPointObjectKeys;
using quorin::testing::kPolyLineKeys;
using quorin::testing::kTextKeys;
using quorin::testing::MaskIdsOf;
using quorin::testing::RecordOf;
using quorin::testing::ScratchFolder;
using quorin::testing::StreamCapture;

using MaskIds = std::vector<std::optional<std::string>>;

// The order in which std::string compares, byte by byte, so capitals sort before small letters:
// "PolyLine" precedes "Polygon" because 'L' is less than 'g', and "PointObject" precedes both
// because 'i' is less than 'l'.
const std::vector<std::string> kKeysInByteOrder = {
    "Angle",    "ArrowText",       "Circle",           "CobbAngle", "Deviation",
    "Ellipse",  "FreehandContour", "FreehandPolyLine", "Line",      "PointObject",
    "PolyLine", "Polygon",         "Rectangle",        "Ruler",     "Text"};

// Keeps the order of iteration, so comparing the result with kKeysInByteOrder checks the order of
// the keys as well as the set of them.
std::vector<std::string> KeysOf(const AnnotationsByType& all) {
  std::vector<std::string> keys;
  for (const auto& entry : all) {
    keys.push_back(entry.first);
  }
  return keys;
}

// Shares one reading of all_kinds.xml among its tests. The two pointers are filled before the
// first test of the suite and freed after the last, so a test may read through them but must not
// change what they point to, or later tests would see the change.
class AllKindsFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The capture has to start before the read, since the path form writes to std::cout while it
    // runs; the text is copied out before the capture ends with this function.
    StreamCapture out(std::cout);
    all_ = new AnnotationsByType(GetAllAnnotations(Path()));
    printed_ = new std::string(out.Text());
  }
  static void TearDownTestSuite() {
    delete all_;
    delete printed_;
  }
  static std::string Path() { return DataPath("all_kinds.xml"); }
  // Uses at() so that a misspelt or absent kind throws instead of adding an empty list to the
  // shared map.
  static const AnnotationList& ListOf(const std::string& kind) { return all_->at(kind); }

  static AnnotationsByType* all_;
  static std::string* printed_;
};

AnnotationsByType* AllKindsFile::all_ = nullptr;
std::string* AllKindsFile::printed_ = nullptr;

// The map must hold a key for each kind and no other, so a missing kind and an extra one both fail
// here.
TEST_F(AllKindsFile, HoldsTheFifteenKindsInByteOrder) {
  EXPECT_EQ(KeysOf(*all_), kKeysInByteOrder);
}

// An exact comparison: a line break after the path, or a second print by a reader working for one
// of the kinds, would fail it.
TEST_F(AllKindsFile, WritesThePathToStandardOutputOnce) { EXPECT_EQ(*printed_, Path()); }

// Ties the combined reading to the fifteen single readers: whatever a kind's own path form returns
// must be its list in the map, record for record and in the same order.
TEST_F(AllKindsFile, EachListEqualsThePathFormOfItsReader) {
  for (const KindUnderTest& kind : kAnnotationKinds) {
    StreamCapture out(std::cout);
    EXPECT_EQ(ListOf(kind.element), kind.path_form(Path())) << kind.element;
  }
}

// Compares whole maps, so one differing value in any record of any kind is enough to fail.
TEST_F(AllKindsFile, DocumentFormGivesTheSameAsThePathForm) {
  StreamCapture out(std::cout);
  const pugi::xml_document document = LoadXml(Path());
  EXPECT_EQ(GetAllAnnotations(document), *all_);
}

// Compares only the "index" of each record, which pins down both the selection and the order. An
// "" stands for an element without an index: FreehandPolyLine and ArrowText still give a record
// for it, while PolyLine, Angle and Text are marked needs_index in kAnnotationKinds and give none.
TEST_F(AllKindsFile, ListsEveryElementOfEachKindInDocumentOrder) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"Rectangle", {"1", "8", "10", "33"}},
      {"Circle", {"3", "11"}},
      {"Ellipse", {"4", "12"}},
      {"Polygon", {"2", "13"}},
      {"FreehandContour", {"5", "14"}},
      {"PointObject", {"6", "15"}},
      {"Ruler", {"7", "16"}},
      {"Line", {"17"}},
      // Parts of compound angles and the Text child of an arrow text are
      // listed under their own name only when they carry an Index.
      {"PolyLine", {"18", "26", "31"}},
      {"FreehandPolyLine", {"19", ""}},
      {"Angle", {"20", "28", "32"}},
      {"Text", {"9", "21", "24"}},
      {"ArrowText", {"22", "23", ""}},
      {"CobbAngle", {"25", "27"}},
      {"Deviation", {"29", "30"}},
  };
  for (const auto& [kind, indices] : expected) {
    EXPECT_EQ(IndicesOf(ListOf(kind)), indices) << kind;
  }
}

// The optional keeps two cases apart: a record whose "mask_id" is "" and a record without that
// key. Read beside the index lists, rectangle 1 has mask "1", rectangle 8 has an empty id, and
// rectangles 10 and 33 have no key at all.
TEST_F(AllKindsFile, AreaShapesRecordTheirDirectMask) {
  EXPECT_EQ(MaskIdsOf(ListOf("Rectangle")), (MaskIds{"1", "", std::nullopt, std::nullopt}));
  EXPECT_EQ(MaskIdsOf(ListOf("Circle")), (MaskIds{std::nullopt, std::nullopt}));
  EXPECT_EQ(MaskIdsOf(ListOf("Ellipse")), (MaskIds{"2", std::nullopt}));
  EXPECT_EQ(MaskIdsOf(ListOf("Polygon")), (MaskIds{"1", std::nullopt}));
  EXPECT_EQ(MaskIdsOf(ListOf("FreehandContour")), (MaskIds{"2", std::nullopt}));
  // For these kinds the key itself must be absent; an empty "mask_id" would fail too.
  for (const char* kind : {"PointObject", "Ruler", "Text"}) {
    for (const AnnotationRecord& record : ListOf(kind)) {
      EXPECT_EQ(record.count("mask_id"), 0u) << kind << " " << record.at("index");
    }
  }
}

// The same points show up in two lists: CobbAngle 25 reports 1,1,5,5 and centre 3,3 under its
// polyline keys, and PolyLine 26 reports them as its own. The positions passed to at() follow the
// index lists of the test before last, so adding an element to the file may shift them.
TEST_F(AllKindsFile, SharedChildrenAreReadAsPartsAndAsTheirOwnKind) {
  EXPECT_EQ(ListOf("CobbAngle").at(0), RecordOf(kCompoundAngleKeys, {{"index", "25"},
                                                                     {"color", "#00FFFF"},
                                                                     {"label", "organ"},
                                                                     {"polyline_center", "3,3"},
                                                                     {"polyline_points", "1,1,5,5"},
                                                                     {"angle_center", "9,9"},
                                                                     {"angle_points", "8,8,9,9"}}));
  EXPECT_EQ(
      ListOf("PolyLine").at(1),
      RecordOf(kPolyLineKeys,
               {{"index", "26"}, {"color", "#010101"}, {"center", "3,3"}, {"points", "1,1,5,5"}}));
  // No "polyline_center" is named, so RecordOf expects it to be "". The angle centre is 7,7 here
  // although Angle 28, with the same points 6,6, has an empty centre: the compound reading and the
  // plain one need not agree key by key.
  EXPECT_EQ(ListOf("CobbAngle").at(1), RecordOf(kCompoundAngleKeys, {{"index", "27"},
                                                                     {"polyline_points", "1,2,3,4"},
                                                                     {"angle_center", "7,7"},
                                                                     {"angle_points", "6,6"}}));
  EXPECT_EQ(ListOf("Angle").at(1), RecordOf(kPolyLineKeys, {{"index", "28"}, {"points", "6,6"}}));
  EXPECT_EQ(ListOf("ArrowText").at(1), RecordOf(kArrowTextKeys, {{"index", "23"},
                                                                 {"shadowColor", "#333333"},
                                                                 {"start_point", "1,1"},
                                                                 {"text", "indexed arrow note"}}));
  EXPECT_EQ(ListOf("Text").at(2), RecordOf(kTextKeys, {{"index", "24"},
                                                       {"textColor", "#00FF00"},
                                                       {"position", "2,2"},
                                                       {"content", "own content"}}));
  // The literal is split because a hex escape takes as many hex digits as follow it: "\x9F"
  // directly before the 'e' would be read as one escape, \x9Fe, which does not fit a char.
  EXPECT_EQ(ListOf("Text").at(1).at("content"),
            "Gr\xC3\xB6\xC3\x9F"
            "e < 4 mm");
}

// A kind without elements still has its key with an empty list, so callers can use at() for any of
// the fifteen kinds on a file that holds no annotations.
TEST(GetAllAnnotations, HeaderOnlyFileGivesFifteenEmptyLists) {
  const std::string path = DataPath("reading_header_only.xml");
  StreamCapture out(std::cout);
  const AnnotationsByType all = GetAllAnnotations(path);
  EXPECT_EQ(out.Text(), path);
  EXPECT_EQ(KeysOf(all), kKeysInByteOrder);
  for (const auto& [kind, records] : all) {
    EXPECT_EQ(records, AnnotationList{}) << kind;
  }
}

// A Mask shows up only as the "mask_id" of a shape directly inside it. Here one Mask lies in
// another with no shape around, so there must be neither a sixteenth key nor a record.
TEST(GetAllAnnotations, MasksThemselvesAreNotListed) {
  const pugi::xml_document document =
      DocumentFrom("<Annotation><Mask Index=\"1\"><Mask Index=\"2\"/></Mask></Annotation>");
  const AnnotationsByType all = GetAllAnnotations(document);
  EXPECT_EQ(KeysOf(all), kKeysInByteOrder);
  for (const auto& [kind, records] : all) {
    EXPECT_EQ(records, AnnotationList{}) << kind;
  }
}

// Annotations whose children are points and texts, beside others nested in
// them, in their children or around them: each kind's list of the document
// form and of the path form (read in pieces, or whole where the root is an
// annotation) is the one given.
struct NestingCase {
  // Also the name of the generated test, so it must be unique among the cases and hold only
  // letters, digits and underscores.
  std::string name;
  std::string xml;
  // The one list that is compared; records that the document gives for other kinds are not looked
  // at.
  std::string kind;
  AnnotationList expected;
};

// GoogleTest finds this through the namespace of NestingCase and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const NestingCase& nesting_case, std::ostream* out) { *out << nesting_case.name; }

class AnnotationsAmongLeafChildren : public ::testing::TestWithParam<NestingCase> {};

// The path form may split a file into pieces where the document form sees the whole tree, so both
// are held to the same expected list.
TEST_P(AnnotationsAmongLeafChildren, EveryFormListsTheKindAsGiven) {
  const NestingCase& nesting_case = GetParam();
  EXPECT_EQ(GetAllAnnotations(DocumentFrom(nesting_case.xml)).at(nesting_case.kind),
            nesting_case.expected);
  const ScratchFolder folder;
  const std::string path = folder.Xml(nesting_case.xml);
  StreamCapture out(std::cout);
  EXPECT_EQ(GetAllAnnotations(path).at(nesting_case.kind), nesting_case.expected);
}

// Shapes take points from their direct children only: in AnnotationBelowAChild the outer polygon
// keeps "1,1" and the inner one, inside Center, has "6,6" to itself. Compound angles collect from
// any depth below their part: in AnnotationInAnotherKindsContainer the polygon's 1,1 and the
// PolyLine's own 2,2 together give "1,1,2,2". Comments and stray text change nothing, so the first
// case gives "1,1,3,3".
INSTANTIATE_TEST_SUITE_P(
    Cases, AnnotationsAmongLeafChildren,
    ::testing::Values(
        NestingCase{
            "PointsCommentsAndTexts",
            "<Annotation><Polygon Index=\"1\"><Center>2,2</Center><Point>1,1</Point>"
            "<!--c--><Point>3,3<!--d--></Point>x</Polygon>"
            "<Polygon Index=\"2\"><Point>4,4</Point></Polygon></Annotation>",
            "Polygon",
            {RecordOf(kAreaShapeKeys, {{"index", "1"}, {"center", "2,2"}, {"points", "1,1,3,3"}}),
             RecordOf(kAreaShapeKeys, {{"index", "2"}, {"points", "4,4"}})}},
        NestingCase{"AnnotationAsAChild",
                    "<Annotation><Polygon Index=\"1\"><Point>1,1</Point>"
                    "<PointObject Index=\"2\">5,5</PointObject></Polygon></Annotation>",
                    "PointObject",
                    {RecordOf(kPointObjectKeys, {{"index", "2"}})}},
        NestingCase{"AnnotationBelowAChild",
                    "<Annotation><Polygon Index=\"1\"><Point>1,1</Point><Center>"
                    "<Polygon Index=\"2\"><Point>6,6</Point></Polygon></Center></Polygon>"
                    "</Annotation>",
                    "Polygon",
                    {RecordOf(kAreaShapeKeys, {{"index", "1"}, {"points", "1,1"}}),
                     RecordOf(kAreaShapeKeys, {{"index", "2"}, {"points", "6,6"}})}},
        NestingCase{
            "AnnotationInAnotherKindsContainer",
            "<Annotation><CobbAngle Index=\"1\"><PolyLine><Polygon Index=\"2\">"
            "<Point>1,1</Point></Polygon><Point>2,2</Point></PolyLine></CobbAngle>"
            "</Annotation>",
            "CobbAngle",
            {RecordOf(kCompoundAngleKeys, {{"index", "1"}, {"polyline_points", "1,1,2,2"}})}},
        NestingCase{"AnnotationThatIsAContainer",
                    "<Annotation><CobbAngle Index=\"1\"><PolyLine Index=\"2\"><Point>1,1</Point>"
                    "</PolyLine></CobbAngle></Annotation>",
                    "CobbAngle",
                    {RecordOf(kCompoundAngleKeys, {{"index", "1"}, {"polyline_points", "1,1"}})}},
        NestingCase{"RootAnnotation",
                    "<Polygon Index=\"1\"><Point>1,1</Point><Point>2,2</Point></Polygon>",
                    "Polygon",
                    {RecordOf(kAreaShapeKeys, {{"index", "1"}, {"points", "1,1,2,2"}})}}),
    [](const ::testing::TestParamInfo<NestingCase>& info) { return info.param.name; });

// Parsed XML cannot hold an element without a name, so the tree is extended by hand and only the
// document form is tried.
TEST(GetAllAnnotations, FindsAnAnnotationBelowAnElementOfNoName) {
  pugi::xml_document document =
      DocumentFrom("<Annotation><Polygon Index=\"1\"><Point>1,1</Point></Polygon></Annotation>");
  pugi::xml_node unnamed =
      document.child("Annotation").child("Polygon").append_child(pugi::node_element);
  // The attribute handle refers into the tree, so assigning to the temporary stores the value in
  // the document.
  unnamed.append_child("Polygon").append_attribute("Index") = "2";
  // The outer polygon comes first, as in the document, and the inner one has no points of its own.
  EXPECT_EQ(GetAllAnnotations(document).at("Polygon"),
            (AnnotationList{RecordOf(kAreaShapeKeys, {{"index", "1"}, {"points", "1,1"}}),
                            RecordOf(kAreaShapeKeys, {{"index", "2"}})}));
}

}  // namespace
