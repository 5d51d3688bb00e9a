/*
 * Checks that annotation contents written to XML read back as the same records, and that faulty
 * contents are refused with an exact message. Most tests write into a scratch folder and compare
 * what the Parse functions, GetAllAnnotations or the raw bytes give with what went in. The table
 * of kinds feeds both the test run once per kind and the test that puts all kinds into one file,
 * and a second table feeds the refusals. The last group adds shapes to a copy of an existing file
 * and compares bytes, since there the rest of the original has to stay as it was.
 */
#include "writing/annotation_writing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "coco/coco_export.h"
#include "reading/annotation_reading.h"
#include "test_support.h"

namespace {

using quorin::testing::ReadBytes;
using quorin::testing::ScratchFolder;

// Numbers whose shortest text is not what a fixed precision would give.
constexpr const char* kAreaPoints = "0.1,0.2,1e-300,3,-2.5,123456789.125,7,-0";

// One run of KindRoundTrip: the record is both the input of the writer and the expected output of
// the readers, so it must already have the form in which it reads back.
struct KindCase {
  const char* kind;
  AnnotationRecord record;
};

// One record per kind with every field it reads filled in.
const std::vector<KindCase>& EveryKind() {
  // Built once, on the first call. Records are compared whole, so a field that a reader gives back
  // empty has to be listed as empty here too, and coordinates must be in their shortest form:
  // "5,9.750" would be written as 5,9.75 and no longer equal its source. The order matters as
  // well, because a later test picks the Rectangle and the Polygon by position.
  static const std::vector<KindCase> cases = {
      {"Rectangle",
       {{"center", "1,2"},
        {"color", "#f00"},
        {"description", "d"},
        {"index", "1"},
        {"label", "a"},
        {"points", kAreaPoints}}},
      {"Circle",
       {{"center", "5,5"},
        {"color", "c"},
        {"description", ""},
        {"index", "2"},
        {"label", "a"},
        {"points", "5,9.75"}}},
      {"Ellipse",
       {{"axis_points", "0,5,10,5"},
        {"center", "5,5"},
        {"color", "c"},
        {"description", "e"},
        {"height_point", "5,0"},
        {"index", "3"},
        {"label", "b"},
        {"points", kAreaPoints}}},
      {"Polygon",
       {{"center", "5,5"},
        {"color", "c"},
        {"description", "p"},
        {"index", "4"},
        {"label", "a"},
        {"points", kAreaPoints}}},
      {"FreehandContour",
       {{"center", ""},
        {"color", ""},
        {"description", ""},
        {"index", "5"},
        {"label", "b"},
        {"points", kAreaPoints}}},
      {"PolyLine",
       {{"center", "1,1"},
        {"color", ""},
        {"description", ""},
        {"index", "6"},
        {"label", ""},
        {"points", "0,0,1,1,2,0"}}},
      {"FreehandPolyLine",
       {{"center", ""},
        {"color", ""},
        {"description", ""},
        {"index", ""},
        {"label", ""},
        {"points", "0,0,1,1"}}},
      {"PointObject",
       {{"color", ""}, {"description", ""}, {"index", "8"}, {"label", "l"}, {"points", "3.25,4"}}},
      {"Ruler",
       {{"center", "1,0"},
        {"color", ""},
        {"description", ""},
        {"end_point", "2,0"},
        {"index", "9"},
        {"label", ""},
        {"start_point", "0,0"}}},
      {"Text",
       {{"backgroundColor", "#000"},
        {"content", "  two  words  "},
        {"description", ""},
        {"index", "10"},
        {"label", ""},
        {"labelColor", "#111"},
        {"position", "20,20"},
        {"shadowColor", "#222"},
        {"textColor", "#333"}}},
      {"ArrowText",
       {{"backgroundColor", ""},
        {"center", "1,1"},
        {"color", "c"},
        {"description", ""},
        {"end_point", "2,2"},
        {"index", "11"},
        {"label", ""},
        {"shadowColor", ""},
        {"start_point", "0,0"},
        {"text", "see <here> & \"there\""},
        {"textColor", ""}}},
      {"Line",
       {{"center", ""},
        {"color", ""},
        {"description", ""},
        {"end_point", "0,9"},
        {"index", ""},
        {"label", ""},
        {"start_point", "0,1"}}},
      {"Angle",
       {{"center", "0,0"},
        {"color", ""},
        {"description", ""},
        {"index", "13"},
        {"label", ""},
        {"points", "1,0,0,0,0,1"}}},
      {"CobbAngle",
       {{"angle_center", "5,5"},
        {"angle_points", "0,0,5,5,10,0"},
        {"color", ""},
        {"description", ""},
        {"index", "14"},
        {"label", ""},
        {"polyline_center", "5,1"},
        {"polyline_points", "0,1,10,1"}}},
      {"Deviation",
       {{"angle_center", ""},
        {"angle_points", "0,0,5,5"},
        {"color", ""},
        {"description", ""},
        {"index", "15"},
        {"label", ""},
        {"polyline_center", ""},
        {"polyline_points", "0,1,10,1"}}},
  };
  return cases;
}

// Contents that differ between tests only in their shapes, with no masks. The labels and the image
// list all of their fields, again because the records read back are compared whole; a test that
// needs masks sets them on the result.
AnnotationContents Contents(std::vector<AnnotationShape> shapes) {
  return {
      {{"file_name", "scan.png"}, {"width", "64"}, {"height", "48"}},
      AnnotationRecord{{"user_id", "u1"}, {"mode", "m"}, {"state", "s"}, {"time", "t"}},
      {{{"LabelType", "a"}, {"LabelDetail", ""}, {"LabelColor", "#f00"}, {"LabelDescription", ""}},
       {{"LabelType", "b"}, {"LabelDetail", "x"}, {"LabelColor", ""}, {"LabelDescription", "y"}}},
      {},
      std::move(shapes)};
}

class KindRoundTrip : public ::testing::TestWithParam<KindCase> {};

// Writes a file with a single shape, then asks each reader for it: the one of its own kind must
// find exactly that record, the others nothing.
TEST_P(KindRoundTrip, ReadsBackToTheSameRecordThroughEveryReader) {
  ScratchFolder folder;
  const std::string path = folder.File("written.xml");
  WriteAnnotationFile(path, Contents({{GetParam().kind, GetParam().record}}));
  const AnnotationsByType all = GetAllAnnotations(path);
  // Some kinds are built from parts that resemble other kinds. The polyline points of a CobbAngle,
  // for example, must not turn up as a PolyLine of their own, so the lists of the other kinds have
  // to be empty.
  for (const auto& [kind, list] : all) {
    if (kind == GetParam().kind) {
      // A fatal check, because the next line indexes the list.
      ASSERT_EQ(list.size(), 1u) << kind;
      EXPECT_EQ(list[0], GetParam().record);
    } else {
      EXPECT_TRUE(list.empty()) << kind << " reads a part of the " << GetParam().kind;
    }
  }
  // The reader for a single kind must agree with the combined one. Looking up by at() also demands
  // that the combined result has an entry for each of these kinds, even when its list is empty; a
  // kind without an entry would throw here.
  const std::vector<std::pair<std::string, AnnotationList (*)(const std::string&)>> readers = {
      {"Rectangle", ParseRectangleAnnotations},
      {"Circle", ParseCircleAnnotations},
      {"Ellipse", ParseEllipseAnnotations},
      {"Polygon", ParsePolygonAnnotations},
      {"FreehandContour", ParseFreehandContourAnnotations},
      {"PolyLine", ParsePolyLineAnnotations},
      {"FreehandPolyLine", ParseFreehandPolyLineAnnotations},
      {"PointObject", ParsePointObjectAnnotations},
      {"Ruler", ParseRulerAnnotations},
      {"Text", ParseTextAnnotations},
      {"ArrowText", ParseArrowTextAnnotations},
      {"Line", ParseLineAnnotations},
      {"Angle", ParseAngleAnnotations},
      {"CobbAngle", ParseCobbAngleAnnotations},
      {"Deviation", ParseDeviationAnnotations}};
  for (const auto& [kind, reader] : readers) EXPECT_EQ(reader(path), all.at(kind)) << kind;
  // Contents gives the same image, user and labels on each call, so a fresh one with no shapes
  // serves as the expected value.
  EXPECT_EQ(ParseImageInformation(path), Contents({}).image);
  EXPECT_EQ(ParseUserInformation(path), *Contents({}).user);
  EXPECT_EQ(ParseLabelList(path), Contents({}).labels);
  EXPECT_TRUE(ParseMask(path).empty());
}

// The kind becomes the last part of the test name. GoogleTest wants such names unique and made of
// letters, digits and underscores, which a new entry in the table has to respect.
INSTANTIATE_TEST_SUITE_P(EveryKind, KindRoundTrip, ::testing::ValuesIn(EveryKind()),
                         [](const auto& info) { return std::string(info.param.kind); });

// Puts all kinds into one file, two of them in a shared mask, and checks the result in three ways:
// against the records given, against a second writing of what was read, and against a file
// composed by hand.
TEST(AnnotationWriting, EveryKindInOneFileWithMasksGivesTheSameRecordsAndCocoDocument) {
  std::vector<AnnotationShape> shapes;
  for (const KindCase& one : EveryKind()) shapes.push_back({one.kind, one.record});
  // Positions 0 and 3 of the table are the Rectangle and the Polygon, two kinds that can record a
  // mask. The Circle and the Ellipse between them stay outside, so the mask gathers shapes that
  // are not neighbours in the list.
  shapes[0].record["mask_id"] = "7";
  shapes[3].record["mask_id"] = "7";
  AnnotationContents contents = Contents(shapes);
  // Mask 7 holds the two shapes and carries characters that need escaping. Mask 8 holds none, and
  // must still be written and read back.
  contents.masks = {{{"index", "7"}, {"color", "#0f0"}, {"description", "lung & <heart>"}},
                    {{"index", "8"}, {"color", ""}, {"description", ""}}};
  ScratchFolder folder;
  const std::string path = folder.File("all.xml");
  WriteAnnotationFile(path, contents);
  const AnnotationsByType all = GetAllAnnotations(path);
  // Each kind occurs once in the table, so one record per kind is expected and its position in the
  // list is 0.
  for (const AnnotationShape& shape : shapes) {
    ASSERT_EQ(all.at(shape.kind).size(), 1u) << shape.kind;
    EXPECT_EQ(all.at(shape.kind)[0], shape.record);
  }
  EXPECT_EQ(ParseMask(path), contents.masks);

  // Written again from what it reads, the file is the same byte for byte.
  std::vector<AnnotationShape> read_back;
  // The reader groups records by kind and so does not tell the order of the shapes across kinds.
  // Walking the original list puts them back in that order, without which the bytes could not
  // match.
  for (const AnnotationShape& shape : shapes)
    read_back.push_back({shape.kind, all.at(shape.kind)[0]});
  AnnotationContents again = contents;
  again.shapes = read_back;
  EXPECT_EQ(AnnotationFileText(again), ReadBytes(path));

  // The COCO document of the file is that of the same content written by hand.
  const std::string by_hand = folder.Xml(R"(<Annotation>
<ImageInformation><FileName>scan.png</FileName><Width>64</Width><Height>48</Height></ImageInformation>
<User UserID="u1" Mode="m" State="s" Time="t"/>
<LabelList><Label LabelType="a" LabelColor="#f00"/><Label LabelType="b" LabelDetail="x" LabelDescription="y"/></LabelList>
<Mask Index="7" Color="#0f0" Description="lung &amp; &lt;heart>">
<Rectangle Index="1" Color="#f00" Description="d" Label="a"><Center>1,2</Center>
<Point>0.1,0.2</Point><Point>1e-300,3</Point><Point>-2.5,123456789.125</Point><Point>7,-0</Point></Rectangle>
<Polygon Index="4" Color="c" Description="p" Label="a"><Center>5,5</Center>
<Point>0.1,0.2</Point><Point>1e-300,3</Point><Point>-2.5,123456789.125</Point><Point>7,-0</Point></Polygon>
</Mask><Mask Index="8" Color="" Description=""/>
<Circle Index="2" Color="c" Label="a"><Center>5,5</Center><Point>5,9.75</Point></Circle>
</Annotation>)");
  // The file written by hand holds just the Rectangle, the Polygon and the Circle, so equality
  // also requires that the other kinds add nothing to these four sections. It places mask 8 before
  // the Circle while the writer puts it last, and it leaves out empty attributes; neither may
  // change the result.
  nlohmann::ordered_json written = BuildCOCODocument(LoadXml(path));
  nlohmann::ordered_json expected = BuildCOCODocument(LoadXml(by_hand));
  EXPECT_EQ(written["annotations"], expected["annotations"]);
  EXPECT_EQ(written["masks"], expected["masks"]);
  EXPECT_EQ(written["categories"], expected["categories"]);
  EXPECT_EQ(written["images"], expected["images"]);
}

// Checks where masks end up among the shapes. The two polygons of mask B are separated by a
// Rectangle in the list, yet have to share one Mask element.
TEST(AnnotationWriting, ShapesKeepTheirOrderAndMasksStandWhereTheirFirstShapeIs) {
  AnnotationContents contents = Contents({
      {"PointObject", {{"index", "1"}, {"points", "1,1"}}},
      {"Polygon", {{"index", "2"}, {"mask_id", "B"}, {"points", "0,0,1,0,1,1"}}},
      {"Rectangle", {{"index", "3"}, {"points", "0,0,2,2"}}},
      {"Polygon", {{"index", "4"}, {"mask_id", "B"}, {"points", "5,5,6,5,6,6"}}},
  });
  // Only B has shapes. Its first polygon makes the writer put out A, which comes earlier in this
  // list, and then B; the second polygon joins the existing B after Rectangle 3 is written; C,
  // with nothing after it, goes to the end.
  contents.masks = {{{"index", "A"}}, {{"index", "B"}}, {{"index", "C"}}};
  const pugi::xml_document document = BuildAnnotationDocument(contents);
  std::vector<std::string> order;
  // The name and the Index together identify an element. The first three sections have no Index
  // attribute, for which pugixml gives an empty value, so their bare names are expected.
  for (const pugi::xml_node& node : document.document_element().children()) {
    order.push_back(std::string(node.name()) + node.attribute("Index").value());
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"ImageInformation", "User", "LabelList", "PointObject1",
                                      "MaskA", "MaskB", "Rectangle3", "MaskC"}));
  // Reading follows the document, so both polygons come from inside mask B and in their given
  // order, 2 before 4.
  const AnnotationList polygons = ParsePolygonAnnotations(document);
  ASSERT_EQ(polygons.size(), 2u);
  EXPECT_EQ(polygons[0].at("mask_id"), "B");
  EXPECT_EQ(polygons[1].at("index"), "4");
  EXPECT_EQ(ParseMask(document).size(), 3u);
}

// Covers the edges of what a coordinate can be: a fraction that has no exact double, the smallest
// normal and the largest double, negative zero, and whole numbers.
TEST(AnnotationWriting, NumbersAreShortestAndReadBackToTheSameDouble) {
  const std::vector<double> values = {0.1,
                                      1.0 / 3.0,
                                      std::numeric_limits<double>::min(),
                                      std::numeric_limits<double>::max(),
                                      -0.0,
                                      100.0,
                                      123456.789};
  const std::string text = CoordinateText(values);
  // The first 22 characters are "0.1," (4) and 1/3 with its sixteen decimals (18). A fixed
  // precision of 17 digits would already differ at the first number, giving 0.10000000000000001.
  EXPECT_EQ(text.substr(0, 22), "0.1,0.3333333333333333");
  const std::vector<double> back = ParsePoints(text);
  ASSERT_EQ(back.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(back[i], values[i]) << i;
    // Negative zero compares equal to zero, so a lost sign would pass the comparison above; the
    // sign bit is checked apart.
    EXPECT_EQ(std::signbit(back[i]), std::signbit(values[i])) << i;
  }
  // A whole number has neither a decimal point nor an exponent, so 100.0 has to appear as 100
  // between its commas.
  EXPECT_NE(text.find(",100,"), std::string::npos);
  EXPECT_THROW(CoordinateText({std::nan("")}), std::invalid_argument);
  EXPECT_THROW(CoordinateText({-std::numeric_limits<double>::infinity()}), std::invalid_argument);
  // Below the smallest normal double a number reads as out of range.
  EXPECT_THROW(CoordinateText({5e-324}), std::invalid_argument);
}

// A shape that must not be written, with the complete text of the error. Comparing the whole
// message pins down which check refused the shape and not merely that one did.
struct RefusedCase {
  const char* name;
  AnnotationShape shape;
  const char* message;
};

class RefusedShape : public ::testing::TestWithParam<RefusedCase> {};

// The target file exists beforehand with known bytes, which shows that a refused shape costs
// nothing of what was there: the error has to come before the file is replaced.
TEST_P(RefusedShape, IsAnErrorThatNamesIt) {
  ScratchFolder folder;
  const std::string path = folder.Write("kept.xml", "old");
  try {
    WriteAnnotationFile(path, Contents({GetParam().shape}));
    // Reached only when nothing was thrown. An exception of another type is not caught here and
    // fails the test too.
    FAIL() << "written";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().message);
  }
  EXPECT_EQ(ReadBytes(path), "old");
}

// Each shape has one fault, so that the order of the writer's checks does not blur which one
// answers. Where a record has no index, as in MaskOnAPointObject, the message names the kind
// alone. The Nul case gives the length 3 explicitly, since a plain literal would end at the zero
// byte and leave a valid "a". The byte E9 alone is an é in Latin-1 and no valid UTF-8, while EF BF
// BF is valid UTF-8, for U+FFFF, and is refused on another ground.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedShape,
    ::testing::Values(
        RefusedCase{"Infinite",
                    {"Polygon", {{"index", "5"}, {"points", "0,0,inf,1,2,2"}}},
                    "Polygon Index=\"5\": points: \"inf\" is not a finite number"},
        RefusedCase{"Nan",
                    {"Ruler", {{"index", "5"}, {"start_point", "nan,1"}}},
                    "Ruler Index=\"5\": start_point: \"nan\" is not a finite number"},
        RefusedCase{"OutOfRange",
                    {"Polygon", {{"index", "5"}, {"points", "1e999,0"}}},
                    "Polygon Index=\"5\": points: \"1e999\" is out of range"},
        RefusedCase{"NotANumber",
                    {"Circle", {{"index", "6"}, {"center", "2abc,1"}}},
                    "Circle Index=\"6\": center: \"2abc\" is not a number"},
        RefusedCase{"LoneX",
                    {"Polygon", {{"index", "5"}, {"points", "0,0,1"}}},
                    "Polygon Index=\"5\": points: an x without its y"},
        RefusedCase{"TwoCentres",
                    {"Circle", {{"index", "6"}, {"center", "1,2,3,4"}}},
                    "Circle Index=\"6\": center: not one x,y point"},
        RefusedCase{"Empty",
                    {"Polygon", {{"index", "5"}, {"label", "a"}}},
                    "Polygon Index=\"5\": no coordinates: an empty shape cannot be written"},
        RefusedCase{"UnknownKind",
                    {"Square", {{"index", "1"}}},
                    "Square Index=\"1\": not an annotation kind"},
        RefusedCase{"UnknownKey",
                    {"Polygon", {{"index", "1"}, {"radius", "3"}}},
                    "Polygon Index=\"1\": \"radius\" is not a field of a Polygon"},
        RefusedCase{"MaskOnAPointObject",
                    {"PointObject", {{"mask_id", "1"}, {"points", "1,1"}}},
                    "PointObject: \"mask_id\" is not a field of a PointObject"},
        RefusedCase{"TextWithoutIndex",
                    {"Text", {{"position", "1,1"}, {"content", "x"}}},
                    "Text: a Text needs an Index, without which it is not read"},
        RefusedCase{"MissingMask",
                    {"Polygon", {{"index", "3"}, {"mask_id", "9"}, {"points", "0,0"}}},
                    "Polygon Index=\"3\": its mask (Index \"9\") is not given"},
        RefusedCase{"ControlCharacter",
                    {"Polygon", {{"index", "3"}, {"label", "a\x01"}, {"points", "0,0"}}},
                    "Polygon Index=\"3\": label holds the control character U+0001, which XML "
                    "cannot hold"},
        RefusedCase{
            "Nul",
            {"Polygon", {{"index", "3"}, {"label", std::string("a\0b", 3)}, {"points", "0,0"}}},
            "Polygon Index=\"3\": label holds the control character U+0000, which XML "
            "cannot hold"},
        RefusedCase{"NotUtf8",
                    {"Polygon", {{"index", "3"}, {"description", "caf\xE9"}, {"points", "0,0"}}},
                    "Polygon Index=\"3\": description is not UTF-8 text"},
        RefusedCase{"NonCharacter",
                    {"Polygon", {{"index", "3"}, {"label", "\xEF\xBF\xBF"}, {"points", "0,0"}}},
                    "Polygon Index=\"3\": label holds U+FFFE or U+FFFF, which XML cannot hold"},
        RefusedCase{"CarriageReturnInText",
                    {"Text", {{"index", "3"}, {"content", "a\r\nb"}, {"position", "0,0"}}},
                    "Text Index=\"3\": content holds a carriage return, which reads back as a "
                    "line feed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two masks of one Index: a shape that names it could stand in either, so it
// is refused; a shape of another mask is written, and so is each mask.
TEST(AnnotationWriting, AShapeOfAMaskIndexGivenTwiceIsRefused) {
  // Gives one polygon that names the mask passed in, among masks with the indexes 1, 2 and 1, so
  // the argument alone decides whether the reference is ambiguous.
  const auto contents_with = [](const char* mask_id) {
    AnnotationContents contents =
        Contents({{"Polygon", {{"index", "3"}, {"mask_id", mask_id}, {"points", "0,0,4,0,4,4"}}}});
    contents.masks = {{{"index", "1"}, {"color", "#f00"}},
                      {{"index", "2"}, {"color", "#0f0"}},
                      {{"index", "1"}, {"color", "#00f"}}};
    return contents;
  };
  ScratchFolder folder;
  const std::string path = folder.Write("kept.xml", "old");
  try {
    WriteAnnotationFile(path, contents_with("1"));
    FAIL() << "written";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()),
              "Polygon Index=\"3\": its mask (Index \"1\") is given more than once");
  }
  EXPECT_EQ(ReadBytes(path), "old");

  // Index 2 occurs once, so this polygon has a definite place. The two masks that share Index 1
  // have no shapes and are written as empty ones, which makes three in all.
  WriteAnnotationFile(path, contents_with("2"));
  EXPECT_EQ(ParseMask(path).size(), 3u);
  const auto polygons = ParsePolygonAnnotations(path);
  ASSERT_EQ(polygons.size(), 1u);
  EXPECT_EQ(polygons[0].at("mask_id"), "2");
}

// Sends markup, quotes, a CDATA end and blanks through attributes and child texts. The string with
// the carriage return goes into the description and the label, which are attributes; in the
// content, a child text, it would be refused.
TEST(AnnotationWriting, MarkupAndBlanksInTextsAreWrittenAsTextAndReadBack) {
  const std::string markup = "<b>&amp;</b> \"q\" 'a' ]]> \t\n\r tail";
  AnnotationShape text{"Text",
                       {{"index", "1"},
                        {"description", markup},
                        {"label", markup},
                        {"content", "   "},
                        {"position", "0,0"}}};
  // An ArrowText keeps its text in a child element that is itself called Text. Its start point is
  // there because a shape without coordinates is refused.
  AnnotationShape arrow{"ArrowText",
                        {{"index", "2"}, {"text", " <i>x</i> ]]>\n y "}, {"start_point", "0,0"}}};
  AnnotationContents contents = Contents({text, arrow});
  // The blanks at both ends must survive as well as the markup, so this also shows that the name
  // is not trimmed on the way.
  contents.image["file_name"] = " <img src=x onerror=alert(1)>.png ";
  ScratchFolder folder;
  const std::string path = folder.File("markup.xml");
  WriteAnnotationFile(path, contents);
  const std::string bytes = ReadBytes(path);
  // Looks at the raw bytes: markup from a text must not stand in the file as tags. The third check
  // also shows that indenting adds no blanks at the start of a text, since the single blank after
  // the Text tag belongs to the value.
  EXPECT_EQ(bytes.find("<b>"), std::string::npos);
  EXPECT_EQ(bytes.find("<img"), std::string::npos);
  EXPECT_NE(bytes.find("<Text> &lt;i&gt;x&lt;/i&gt; ]]&gt;"), std::string::npos) << bytes;
  const AnnotationList texts = ParseTextAnnotations(path);
  // One record, not two: the Text element inside the ArrowText must not be read as an annotation
  // of its own.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].at("description"), markup);
  EXPECT_EQ(texts[0].at("label"), markup);
  EXPECT_EQ(texts[0].at("content"), "   ");
  EXPECT_EQ(ParseArrowTextAnnotations(path)[0].at("text"), " <i>x</i> ]]>\n y ");
  EXPECT_EQ(ParseImageInformation(path).at("file_name"), contents.image["file_name"]);
}

// The contents are valid and only the folder is absent, so this fault is a runtime_error that
// names the path, unlike the invalid_argument raised for contents that cannot be written.
TEST(AnnotationWriting, AFileThatCannotBeWrittenNamesItsPath) {
  ScratchFolder folder;
  const std::string path = folder.File("no-such-folder/out.xml");
  try {
    WriteAnnotationFile(path, Contents({}));
    FAIL() << "written";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
  }
}

// --- shapes added to a copy of a file ----------------------------------------

const char* const kOriginal =
    "<?xml version=\"1.0\"?>\r\n<!-- kept -->\r\n<Annotation>\r\n"
    "  <ImageInformation><FileName>a.png</FileName></ImageInformation>\r\n"
    "\t<User UserID='x'   Mode=\"odd  spacing\"/>\r\n"
    "  <Polygon Index=\"9\" Label=\"truth\"><Point>0,0</Point><Point>1.50,0</Point>"
    "<Point>1,1</Point></Polygon>\r\n"
    "</Annotation>  \r\n<!-- </Annotation> after the end -->\r\n<?pi x?>\r\n";

// The original mixes CRLF line ends, single quotes, uneven spacing, the number 1.50 and an end tag
// inside a trailing comment. Parsing and saving it again would change several of these, so the
// comparison goes by bytes: all before the root's end tag, all from there on, and the new text
// between.
TEST(AnnotationWriting, AddedShapesLeaveEveryOtherByteOfTheOriginal) {
  ScratchFolder folder;
  const std::string original = folder.Write("original.xml", kOriginal);
  const std::string copy = folder.File("copy.xml");
  const AnnotationShape added{"Rectangle",
                              {{"index", "10"}, {"label", "pred:a"}, {"points", "1,2,3,4"}}};
  WriteAnnotationFileWithShapes(original, copy,
                                {added, {"Polygon", {{"index", "11"}, {"points", "0,0,1,0,1,1"}}}});
  const std::string written = ReadBytes(copy);
  // The first match is the real end tag, as the other one stands in the comment after it.
  const std::string before =
      std::string(kOriginal).substr(0, std::string(kOriginal).find("</Annotation>"));
  ASSERT_EQ(written.substr(0, before.size()), before);
  const std::string after = std::string(kOriginal).substr(before.size());
  ASSERT_EQ(written.substr(written.size() - after.size()), after);
  // What remains once the unchanged head and tail are taken off is exactly the text that was
  // added.
  const std::string inserted =
      written.substr(before.size(), written.size() - before.size() - after.size());
  // The new lines end in CRLF because the line before the end tag does, and they are indented one
  // level below the root. Attributes for which the record has no value are present but empty.
  EXPECT_EQ(inserted,
            "  <Rectangle Index=\"10\" Color=\"\" Description=\"\" Label=\"pred:a\">\r\n"
            "    <Point>1,2</Point>\r\n    <Point>3,4</Point>\r\n  </Rectangle>\r\n"
            "  <Polygon Index=\"11\" Color=\"\" Description=\"\" Label=\"\">\r\n"
            "    <Point>0,0</Point>\r\n    <Point>1,0</Point>\r\n    <Point>1,1</Point>\r\n"
            "  </Polygon>\r\n");
  const AnnotationList polygons = ParsePolygonAnnotations(copy);
  ASSERT_EQ(polygons.size(), 2u);
  // The polygon that was there keeps its 1.50, which a rewritten file would show as 1.5.
  EXPECT_EQ(polygons[0].at("points"), "0,0,1.50,0,1,1");
  EXPECT_EQ(ParseRectangleAnnotations(copy)[0].at("label"), "pred:a");
  EXPECT_EQ(ReadBytes(original), kOriginal);
}

// Here the end tag shares its line with other content, so a line break has to be put before the
// new element; with no CRLF in front of the tag, plain line feeds are used.
TEST(AnnotationWriting, ShapesGoAfterARootEndTagOnTheLastLine) {
  ScratchFolder folder;
  const std::string original = folder.Write("one-line.xml", "<Annotation><User/></Annotation>");
  const std::string copy = folder.File("copy.xml");
  WriteAnnotationFileWithShapes(original, copy, {{"PointObject", {{"points", "1,1"}}}});
  EXPECT_EQ(ReadBytes(copy),
            "<Annotation><User/>\n  <PointObject Index=\"\" Color=\"\" Description=\"\" "
            "Label=\"\">\n    <Point>1,1</Point>\n  </PointObject>\n</Annotation>");
}

// The attribute value contains "/>" and the trailing comment holds a whole empty element. Neither
// may be taken for the end of the root, whose own "/>" is replaced by ">" while the blank before
// it stays.
TEST(AnnotationWriting, AnEmptyRootElementIsOpenedForTheShapes) {
  ScratchFolder folder;
  const std::string original =
      folder.Write("empty.xml", "<Annotation Kind=\"a/>b\" />\n<!-- <Annotation/> -->\n");
  const std::string copy = folder.File("copy.xml");
  WriteAnnotationFileWithShapes(original, copy, {{"PointObject", {{"points", "1,1"}}}});
  EXPECT_EQ(ReadBytes(copy),
            "<Annotation Kind=\"a/>b\" >\n  <PointObject Index=\"\" Color=\"\" Description=\"\" "
            "Label=\"\">\n    <Point>1,1</Point>\n  </PointObject>\n</Annotation>\n"
            "<!-- <Annotation/> -->\n");
}

// Collects the refusals of the copying writer, with the type of error for each.
TEST(AnnotationWriting, AddingShapesRefusesWhatWouldLoseOrMixBytes) {
  ScratchFolder folder;
  const std::string original = folder.Write("original.xml", kOriginal);
  const std::vector<AnnotationShape> one = {{"PointObject", {{"points", "1,1"}}}};
  // The target is the original itself. The new text could be built, so what stops the write is the
  // check that the output is not one of the inputs, and the original must still hold its bytes.
  EXPECT_THROW(WriteAnnotationFileWithShapes(original, original, one), std::runtime_error);
  EXPECT_EQ(ReadBytes(original), kOriginal);
  const std::string latin =
      folder.Write("latin.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Annotation/>");
  // Inserting UTF-8 text into a file that declares another encoding would mix two encodings in one
  // file.
  EXPECT_THROW(WriteAnnotationFileWithShapes(latin, folder.File("c.xml"), one),
               std::invalid_argument);
  const std::string broken = folder.Write("broken.xml", "<Annotation><Polygon></Annotation>");
  // A file that does not parse is a runtime_error from loading, before any shape is looked at.
  EXPECT_THROW(WriteAnnotationFileWithShapes(broken, folder.File("d.xml"), one),
               std::runtime_error);
  // Polygons can record a mask in general, but not when they are added to a file.
  EXPECT_THROW(WriteAnnotationFileWithShapes(
                   original, folder.File("e.xml"),
                   {{"Polygon", {{"index", "1"}, {"mask_id", "1"}, {"points", "0,0"}}}}),
               std::invalid_argument);
  // Only the three files made by the test itself are left: the refused calls leave neither an
  // output nor a temporary file behind.
  EXPECT_EQ(folder.Listing(),
            (std::vector<std::string>{"broken.xml", "latin.xml", "original.xml"}));
}

}  // namespace
