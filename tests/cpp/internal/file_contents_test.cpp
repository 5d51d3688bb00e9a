// The quiet reading of a whole file: its walk against the readers of each
// kind, the loader's account of a file that does not load, and where a
// parse error is.

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reading/annotation_reading.h"
#include "reading/internal/file_contents.h"
#include "reading/internal/text_position.h"
#include "test_support.h"

namespace {

using quorin::reading::FileReading;
using quorin::reading::ReadFileQuietly;
using quorin::testing::ScratchFolder;
using quorin::testing::StreamCapture;

// The quiet reading gives one list over all kinds, the other readers one list for each kind, so
// the first is regrouped by element name before the two are compared. That checks the order within
// a kind, not the order between kinds.
TEST(FileContents, ShapesAreTheRecordsOfEachKindsReaderInDocumentOrder) {
  const std::string path = quorin::testing::DataPath("all_kinds.xml");
  // Both captures must stand before the read; their texts are checked before LoadXml runs, so that
  // only the quiet reading answers for them.
  StreamCapture out(std::cout);
  StreamCapture err(std::cerr);
  const FileReading reading = ReadFileQuietly(path);
  ASSERT_TRUE(reading.result) << reading.result.description();
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.Text(), "");

  const pugi::xml_document document = LoadXml(path);
  AnnotationsByType by_kind;
  for (const auto& shape : reading.contents.shapes) {
    by_kind[shape.kind->element].push_back(shape.record);
  }
  for (const auto& [kind, records] : GetAllAnnotations(document)) {
    // A kind that the quiet reading missed still fails here: the lookup gives an empty list, which
    // differs from the records.
    if (!records.empty()) {
      EXPECT_EQ(by_kind[kind], records) << kind;
    }
  }
  EXPECT_EQ(reading.contents.image, ParseImageInformation(document));
  EXPECT_EQ(reading.contents.labels, ParseLabelList(document));
  EXPECT_EQ(reading.contents.masks, ParseMask(document));
}

// In the position, x is no number and 1e999 is beyond a double, which leaves 5, 6 and 7; the 7 has
// no partner, so the values are {5, 6}.
TEST(FileContents, CoordinatesAreReadQuietlyAndALoneValueIsDropped) {
  const ScratchFolder folder;
  const std::string path = folder.Xml(
      "<A><User/><Text Index='1'><Position>x,1e999,5,6,7</Position><Content>1,2</Content></Text>"
      "<CobbAngle><PolyLine><Point>1,2</Point></PolyLine></CobbAngle></A>");
  StreamCapture err(std::cerr);
  const FileReading reading = ReadFileQuietly(path);
  EXPECT_EQ(err.Text(), "");
  ASSERT_EQ(reading.contents.shapes.size(), 2u);
  // An empty User element is enough.
  EXPECT_TRUE(reading.contents.has_user);
  const auto& text = reading.contents.shapes[0].coordinates;
  ASSERT_EQ(text.size(), 1u);  // the content is words, not a point
  EXPECT_STREQ(text[0].key, "position");
  EXPECT_EQ(text[0].values, (std::vector<double>{5, 6}));
  // Keyed by name, so the comparison does not depend on the order in which the compound's parts
  // are listed.
  std::map<std::string, std::vector<double>> compound;
  for (const auto& numbers : reading.contents.shapes[1].coordinates) {
    compound[numbers.key] = numbers.values;
  }
  // Parts that the CobbAngle lacks are still listed, with no values; its one point fills only
  // polyline_points.
  EXPECT_EQ(compound, (std::map<std::string, std::vector<double>>{{"angle_center", {}},
                                                                  {"angle_points", {}},
                                                                  {"polyline_center", {}},
                                                                  {"polyline_points", {1, 2}}}));
}

TEST(FileContents, AFileWithoutUserHasNone) {
  const ScratchFolder folder;
  const FileReading reading = ReadFileQuietly(folder.Xml("<A><Rectangle/></A>"));
  // Checked first, since the absence of a user says something only about a file that loaded.
  ASSERT_TRUE(reading.result);
  EXPECT_FALSE(reading.contents.has_user);
}

TEST(LoadProblem, SaysWhatTheSystemSaid) {
  const ScratchFolder folder;
  const std::string fifo = folder.File("pipe.xml");
  // Nothing ever opens this pipe for writing, so a reader that did a plain blocking open would
  // hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A problem shows itself in one of two ways: an errno with no special kind, or the name of a
  // special kind with errno 0.
  struct Case {
    std::string path;
    int error_number;
    const char* special_kind;
  };
  for (const Case& expected :
       {Case{folder.File("absent.xml"), ENOENT, nullptr},
        Case{folder.File("absent/a.xml"), ENOENT, nullptr}, Case{folder.Path(), EISDIR, nullptr},
        Case{fifo, 0, "FIFO"}, Case{"/dev/null", 0, "character device"}}) {
    const FileReading reading = ReadFileQuietly(expected.path);
    EXPECT_FALSE(reading.result) << expected.path;
    EXPECT_EQ(reading.problem.error_number, expected.error_number) << expected.path;
    if (expected.special_kind == nullptr) {
      EXPECT_EQ(reading.problem.special_kind, nullptr) << expected.path;
    } else {
      EXPECT_STREQ(reading.problem.special_kind, expected.special_kind) << expected.path;
    }
  }
}

// Line and column count from 1, and the column counts characters, not bytes.
struct PositionCase {
  const char* name;
  // A std::string because the UTF-16 case holds NUL bytes, at which a C string would end.
  std::string bytes;
  std::size_t line;
  std::size_t column;
};

// GoogleTest finds this by its name and prints the case's name instead of its raw bytes.
void PrintTo(const PositionCase& position_case, std::ostream* out) { *out << position_case.name; }

class ParseErrorPosition : public ::testing::TestWithParam<PositionCase> {};

// The parser rewrites what it has read (line ends in attribute values, the
// blank after an element's name, entities in texts), so the position is
// counted in the file as it is on the disk.
TEST_P(ParseErrorPosition, IsTheLineAndColumnInTheFile) {
  const ScratchFolder folder;
  const FileReading reading = ReadFileQuietly(folder.Write("bad.xml", GetParam().bytes));
  ASSERT_FALSE(reading.result);
  EXPECT_EQ(reading.problem.line, GetParam().line);
  EXPECT_EQ(reading.problem.column, GetParam().column);
}

// Right for ASCII only: each character becomes its own byte followed by a zero high byte, after
// the little-endian byte order mark.
std::string Utf16Le(const std::string& ascii) {
  std::string bytes = "\xFF\xFE";
  for (const char c : ascii) {
    bytes += c;
    // Appended as a char; the literal "\0" would add nothing.
    bytes += '\0';
  }
  return bytes;
}

// In MultibyteCharacters the second of the two adjacent "<" is character 13 of its line but byte
// 17, as two characters take three bytes each. In ByteOrderMark the mark takes no column, and in
// CarriageReturns "\r\n" ends one line, not two.
INSTANTIATE_TEST_SUITE_P(
    Files, ParseErrorPosition,
    ::testing::Values(PositionCase{"Empty", "", 1, 1},
                      PositionCase{"Mismatch", "<a>\n<b>\n</a>", 3, 3},
                      PositionCase{"CarriageReturns", "<a>\r\n<b>\r\n</c>", 3, 3},
                      PositionCase{"AttributeLineEnds", "<a x=\"1\n2\n3\" <", 3, 4},
                      PositionCase{"LineEndsAfterNames", "<a\n\nx='1'>\n<b\n/>\n<&", 6, 2},
                      PositionCase{"EntitiesInText", "<a>&amp;&amp;\r\n&lt;\r\n<</a>", 3, 2},
                      PositionCase{"MultibyteCharacters",
                                   "<a>\n<b x='\xE6\x97\xA5\xE6\x9C\xAC'> <</b></a>", 2, 13},
                      PositionCase{"ByteOrderMark", "\xEF\xBB\xBF<a><</a>", 1, 5},
                      PositionCase{"Utf16", Utf16Le("<a>\n<b>\n</c>"), 3, 3},
                      PositionCase{"Latin1",
                                   "<?xml version='1.0' encoding='ISO-8859-1'?>\n<a>\xE9\xE9</b>",
                                   2, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextPosition, AnOffsetBeyondTheTextIsJustAfterIt) {
  const std::string text = "ab\ncd";
  const auto position =
      quorin::reading::PositionOfOffset(text.data(), text.size(), pugi::encoding_utf8, 1000);
  EXPECT_EQ(position.line, 2u);
  EXPECT_EQ(position.column, 3u);
}

}  // namespace
