// How element texts and attribute values become record values, checked on a
// sample of the places every reader takes them from: each way of finding a
// text (direct child, first of a list, below a container, first match below a
// part, header section) and attributes of several kinds.

#include <functional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "reading/annotation_reading.h"
#include "reading_test_support.h"
#include "test_support.h"

namespace {

using quorin::testing::DocumentFrom;

const std::string kValue = "{V}";

// A place a value can be read from: an XML template and a function that parses the kind and picks
// out the one value that the template's placeholder ends up in.
struct ValueSource {
  const char* name;
  std::string xml;  // "{V}" stands for the value under test
  std::function<std::string(const pugi::xml_document&)> read;
};

// What is written goes into the XML source as it stands, so markup and references in it are
// parsed; what is read is the plain string expected in the record.
struct ValueCase {
  const char* name;
  std::string written;
  std::string read;
};

void PrintTo(const ValueSource& source, std::ostream* out) { *out << source.name; }
void PrintTo(const ValueCase& value_case, std::ostream* out) { *out << value_case.name; }

// Replaces the first placeholder only. A template without one makes find return npos, and replace
// then throws std::out_of_range, so a faulty row cannot pass unnoticed.
std::string WithValue(std::string xml, const std::string& value) {
  return xml.replace(xml.find(kValue), kValue.size(), value);
}

// Uses at for both steps so that a missing record or key throws and fails the test. Several cases
// expect "", and a lookup that fell back to an empty string would let those pass wrongly.
std::string FirstRecordValue(const AnnotationList& records, const char* key) {
  return records.at(0).at(key);
}

using ValueTest = ::testing::TestWithParam<std::tuple<ValueSource, ValueCase>>;

// Joins the two names, as in "RectangleCenter_Plain". Names must be unique within their table and
// free of characters GoogleTest does not accept in test names.
std::string ValueTestName(const ::testing::TestParamInfo<ValueTest::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

// The XML is added to the failure message because the test name alone does not show what was
// parsed.
void ExpectValueRead(const ValueSource& source, const ValueCase& value_case) {
  const std::string xml = WithValue(source.xml, value_case.written);
  const pugi::xml_document document = DocumentFrom(xml);
  EXPECT_EQ(source.read(document), value_case.read) << xml;
}

class ElementText : public ValueTest {};

// The value is the first text or CDATA section directly inside the element. Comments and child
// elements are passed over, and so is text made only of white space; later pieces are not
// appended.
TEST_P(ElementText, IsTheFirstCharacterDataChildAsWritten) {
  ExpectValueRead(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

// The Text row sets an Index because that kind gives no record without one, and the lookup would
// then throw. Image information is a single record rather than a list, so its row reads the key
// directly.
const ValueSource kTextSources[] = {
    {"RectangleCenter", "<Rectangle><Center>{V}</Center></Rectangle>",
     [](const pugi::xml_document& d) {
       return FirstRecordValue(ParseRectangleAnnotations(d), "center");
     }},
    {"PolygonCenter", "<Polygon><Center>{V}</Center></Polygon>",
     [](const pugi::xml_document& d) {
       return FirstRecordValue(ParsePolygonAnnotations(d), "center");
     }},
    {"EllipseHeightPoint", "<Ellipse><HeightPoint>{V}</HeightPoint></Ellipse>",
     [](const pugi::xml_document& d) {
       return FirstRecordValue(ParseEllipseAnnotations(d), "height_point");
     }},
    {"RectanglePoint", "<Rectangle><Point>{V}</Point></Rectangle>",
     [](const pugi::xml_document& d) {
       return FirstRecordValue(ParseRectangleAnnotations(d), "points");
     }},
    {"FreehandContourPoint",
     "<FreehandContour><Points><Point>{V}</Point></Points></FreehandContour>",
     [](const pugi::xml_document& d) {
       return FirstRecordValue(ParseFreehandContourAnnotations(d), "points");
     }},
    {"RulerStartPoint", "<Ruler><StartPoint>{V}</StartPoint></Ruler>",
     [](const pugi::xml_document& d) {
       return FirstRecordValue(ParseRulerAnnotations(d), "start_point");
     }},
    {"TextContent", "<Text Index=\"1\"><Content>{V}</Content></Text>",
     [](const pugi::xml_document& d) {
       return FirstRecordValue(ParseTextAnnotations(d), "content");
     }},
    {"ArrowTextText", "<ArrowText><Text>{V}</Text></ArrowText>",
     [](const pugi::xml_document& d) {
       return FirstRecordValue(ParseArrowTextAnnotations(d), "text");
     }},
    {"CobbAnglePolyLineCenter", "<CobbAngle><PolyLine><Center>{V}</Center></PolyLine></CobbAngle>",
     [](const pugi::xml_document& d) {
       return FirstRecordValue(ParseCobbAngleAnnotations(d), "polyline_center");
     }},
    {"DeviationAnglePoint", "<Deviation><Angle><Point>{V}</Point></Angle></Deviation>",
     [](const pugi::xml_document& d) {
       return FirstRecordValue(ParseDeviationAnnotations(d), "angle_points");
     }},
    {"ImageFileName", "<ImageInformation><FileName>{V}</FileName></ImageInformation>",
     [](const pugi::xml_document& d) { return ParseImageInformation(d).at("file_name"); }},
};

// Blanks around other characters stay, while a run of blanks alone is dropped: two spaces, a child
// element and then "after" give "after". In the Utf8 case the literal is split before the "e"
// because "e" is a hex digit and would otherwise be taken into the escape \x9F.
const ValueCase kTextCases[] = {
    {"Plain", "1,2", "1,2"},
    {"EmptyElement", "", ""},
    {"SpacesOnly", "   ", ""},
    {"WhiteSpaceOnly", "\n\t \r\n", ""},
    {"SurroundingBlanksKept", " 1,2 ", " 1,2 "},
    {"NotNumericKept", "left of 7,x", "left of 7,x"},
    {"Cdata", "<![CDATA[1,2]]>", "1,2"},
    {"CdataKeepsMarkup", "<![CDATA[ <b>&amp; ]]>", " <b>&amp; "},
    {"EntityReferences", "a &amp; b &lt;c&gt; &quot;&apos;", "a & b <c> \"'"},
    {"CharacterReferences", "&#65;&#x42;&#xF6;", "AB\xC3\xB6"},
    {"LineEndsBecomeLineFeeds", "a\r\nb\rc\nd", "a\nb\nc\nd"},
    {"Utf8",
     "Gr\xC3\xB6\xC3\x9F"
     "e 4 mm",
     "Gr\xC3\xB6\xC3\x9F"
     "e 4 mm"},
    {"CommentSkipped", "<!-- note -->1,2", "1,2"},
    {"FirstOfTextAndCdata", "1,2<![CDATA[3,4]]>", "1,2"},
    {"FirstOfCdataAndText", "<![CDATA[3,4]]>1,2", "3,4"},
    {"TextAfterChildElement", "<b>inner</b>after", "after"},
    {"TextBeforeChildElement", "before<b>inner</b>after", "before"},
    {"BlankBeforeChildElementNotKept", "  <b>inner</b>after", "after"},
    {"ChildElementTextNotRead", "<b>inner</b>", ""},
};

// Combine pairs every source with every case: 11 sources and 19 cases make 209 tests. A new case
// must therefore hold for all the sources.
INSTANTIATE_TEST_SUITE_P(Sources, ElementText,
                         ::testing::Combine(::testing::ValuesIn(kTextSources),
                                            ::testing::ValuesIn(kTextCases)),
                         ValueTestName);

class AttributeValue : public ValueTest {};

// Unlike element text, an attribute keeps its leading and trailing blanks, and white space typed
// into it turns into spaces.
TEST_P(AttributeValue, IsTheValueAfterReferencesAndWhiteSpaceConversion) {
  ExpectValueRead(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

// The RectangleMaskId row sets the Index of the enclosing mask and reads it back from the
// rectangle's record. Together with the Empty case it requires the "mask_id" key to exist even
// when that Index is "", since a missing key would throw.
const ValueSource kAttributeSources[] = {
    {"RectangleDescription", "<Rectangle Description=\"{V}\"/>",
     [](const pugi::xml_document& d) {
       return FirstRecordValue(ParseRectangleAnnotations(d), "description");
     }},
    {"MaskColor", "<Mask Color=\"{V}\"/>",
     [](const pugi::xml_document& d) { return FirstRecordValue(ParseMask(d), "color"); }},
    {"TextBackgroundColor", "<Text Index=\"1\" BackgroundColor=\"{V}\"/>",
     [](const pugi::xml_document& d) {
       return FirstRecordValue(ParseTextAnnotations(d), "backgroundColor");
     }},
    {"ArrowTextIndex", "<ArrowText Index=\"{V}\"/>",
     [](const pugi::xml_document& d) {
       return FirstRecordValue(ParseArrowTextAnnotations(d), "index");
     }},
    {"CobbAngleLabel", "<CobbAngle Label=\"{V}\"/>",
     [](const pugi::xml_document& d) {
       return FirstRecordValue(ParseCobbAngleAnnotations(d), "label");
     }},
    {"RectangleMaskId", "<Mask Index=\"{V}\"><Rectangle/></Mask>",
     [](const pugi::xml_document& d) {
       return FirstRecordValue(ParseRectangleAnnotations(d), "mask_id");
     }},
    {"LabelType", "<LabelList><Label LabelType=\"{V}\"/></LabelList>",
     [](const pugi::xml_document& d) { return FirstRecordValue(ParseLabelList(d), "LabelType"); }},
    {"UserId", "<User UserID=\"{V}\"/>",
     [](const pugi::xml_document& d) { return ParseUserInformation(d).at("user_id"); }},
};

// A typed tab or line feed becomes a space, and a carriage return with its line feed becomes one
// space, not two. The same characters given as numeric references are kept, so a tab written that
// way is still a tab in the record.
const ValueCase kAttributeCases[] = {
    {"Plain", "#FF0000", "#FF0000"},
    {"Empty", "", ""},
    {"BlanksKept", "  a b  ", "  a b  "},
    {"EntityReferences", "a&amp;b&lt;&gt;&quot;&apos;", "a&b<>\"'"},
    {"CharacterReferences", "&#65;&#xF6;", "A\xC3\xB6"},
    {"WhiteSpaceBecomesSpaces", "a\tb\nc", "a b c"},
    {"CarriageReturnLineFeedBecomesOneSpace", "a\r\nb", "a b"},
    {"WhiteSpaceReferencesKept", "a&#9;b&#10;c", "a\tb\nc"},
    {"Utf8",
     "Gr\xC3\xB6\xC3\x9F"
     "e",
     "Gr\xC3\xB6\xC3\x9F"
     "e"},
};

// Pairs 8 sources with 9 cases, 72 tests. The prefix Sources is used for the element texts too;
// the fixture name keeps the two sets apart.
INSTANTIATE_TEST_SUITE_P(Sources, AttributeValue,
                         ::testing::Combine(::testing::ValuesIn(kAttributeSources),
                                            ::testing::ValuesIn(kAttributeCases)),
                         ValueTestName);

}  // namespace
