// Files from other tools, damaged by hand or made to hurt: each gives the
// documented result or a clear error, never a crash, a hang or a changed
// output file. The large ones are generated here, not kept in the tree.

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "coco/coco_export.h"
#include "coco/coco_test_files.h"
#include "reading/annotation_reading.h"
#include "test_support.h"

namespace {

using quorin::testing::ConvertQuietly;
using quorin::testing::ReadBytes;
using quorin::testing::ScratchFolder;
using quorin::testing::StreamCapture;
using quorin::testing::WriteBytes;

// The full size is reserved up front, so that large documents are built without repeated
// reallocation.
std::string Repeated(const std::string& piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// The low byte goes first: U+00E9 becomes E9 00, and a leading U+FEFF becomes the byte order mark
// FF FE. Characters beyond U+FFFF are already two units in the u16string, so they need no special
// case.
std::string Utf16Le(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

// The high byte goes first, so U+FEFF becomes FE FF.
std::string Utf16Be(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit >> 8);
    bytes += static_cast<char>(unit & 0xFF);
  }
  return bytes;
}

std::string Utf32(const std::u32string& text, bool little_endian) {
  std::string bytes;
  for (char32_t unit : text) {
    for (int i = 0; i < 4; ++i) {
      // Little endian shifts by 0, 8, 16 and 24, big endian by 24, 16, 8 and 0. U+1F600 is 00 F6
      // 01 00 in the first order and 00 01 F6 00 in the second.
      const int shift = little_endian ? 8 * i : 8 * (3 - i);
      bytes += static_cast<char>((unit >> shift) & 0xFF);
    }
  }
  return bytes;
}

// Gives the message of a failed load, or the word loaded, so that a test can compare one string in
// either case. An exception that is not a std::runtime_error passes through and fails the test.
std::string LoadFailure(const std::string& path) {
  // Keeps what the loader may print out of the test's own output.
  StreamCapture out(std::cout);
  try {
    LoadXml(path);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "loaded";
}

// --- Files that do not load -------------------------------------------------

struct UnloadableFile {
  const char* name;
  std::string bytes;
  const char* message;
};

class UnloadableFileTest : public ::testing::TestWithParam<UnloadableFile> {};

TEST_P(UnloadableFileTest, FailsWithTheLoaderMessage) {
  ScratchFolder folder;
  const std::string path = folder.Xml(GetParam().bytes);
  EXPECT_EQ(LoadFailure(path), GetParam().message);
}

// A file with nothing in it and one with just a declaration fail alike, since neither has a root
// element. In the truncated file the closing tag breaks off at Po and no longer matches Point. In
// the last case the quote is never closed, so the value runs on through the rest of the file.
INSTANTIATE_TEST_SUITE_P(
    Hostile, UnloadableFileTest,
    ::testing::Values(
        UnloadableFile{"Empty", "", "Failed to load xml file: No document element found"},
        UnloadableFile{"OnlyADeclaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
                       "Failed to load xml file: No document element found"},
        UnloadableFile{"Truncated", "<Root><Rectangle Index=\"1\"><Point>1,2</Po",
                       "Failed to load xml file: Start-end tags mismatch"},
        UnloadableFile{"UnclosedAttribute", "<Root><Rectangle Index=\"1/></Root>",
                       "Failed to load xml file: Error parsing element attribute"}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder exists, so the answer is a reading error and not the message for a missing file.
TEST(HostilePathTest, DirectoryIsAnUnreadableFile) {
  ScratchFolder folder;
  EXPECT_EQ(LoadFailure(folder.Path()), "Failed to load xml file: Error reading from file/stream");
}

// Anything but a regular file is refused without blocking and without being
// read: a FIFO without a writer would block the open, a device has no end.
struct NonRegularFile {
  const char* name;
  // Makes the special file in the given folder, or names a device that exists already, and returns
  // its path; an empty string says that it could not be made.
  std::function<std::string(const ScratchFolder&)> make;
};

class NonRegularFileTest : public ::testing::TestWithParam<NonRegularFile> {};

TEST_P(NonRegularFileTest, IsAnUnreadableFile) {
  ScratchFolder folder;
  const std::string path = GetParam().make(folder);
  // A failed setup must end the test here, or the load would fail for some other reason.
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(LoadFailure(path), "Failed to load xml file: Error reading from file/stream");
}

// The empty device would read like an empty file, yet the expected message is not the one about a
// missing document element: the kind of file decides, not what a read would give.
INSTANTIATE_TEST_SUITE_P(
    Hostile, NonRegularFileTest,
    ::testing::Values(NonRegularFile{"Fifo",
                                     [](const ScratchFolder& folder) {
                                       const std::string path = folder.File("fifo.xml");
                                       return ::mkfifo(path.c_str(), 0600) == 0 ? path
                                                                                : std::string();
                                     }},
                      NonRegularFile{"Socket",
                                     [](const ScratchFolder& folder) {
                                       const std::string path = folder.File("socket.xml");
                                       const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                                       sockaddr_un address{};
                                       address.sun_family = AF_UNIX;
                                       std::snprintf(address.sun_path, sizeof address.sun_path,
                                                     "%s", path.c_str());
                                       // Binding is what creates the socket's entry in the file
                                       // system, and that entry stays after the descriptor is
                                       // closed, so the path can still be tried.
                                       const bool bound =
                                           ::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                                                  sizeof address) == 0;
                                       ::close(fd);
                                       return bound ? path : std::string();
                                     }},
                      NonRegularFile{"EndlessDevice",
                                     [](const ScratchFolder&) { return std::string("/dev/zero"); }},
                      NonRegularFile{
                          "EmptyDevice",
                          [](const ScratchFolder&) { return std::string("/dev/null"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The name has 304 characters, while common file systems allow 255 bytes, so the system rejects it
// before it looks for a file.
TEST(HostilePathTest, NameLongerThanTheSystemAllowsIsNotFound) {
  ScratchFolder folder;
  EXPECT_EQ(LoadFailure(folder.File(std::string(300, 'n') + ".xml")),
            "Failed to load xml file: File was not found");
}

// --- Files that load: the value that a reader gives ------------------------

struct HostileValue {
  const char* name;
  // A function and not a string, so that a large document is built when its own test runs and not
  // for the whole list at once.
  std::function<std::string()> bytes;
  AnnotationList (*reader)(const std::string&);
  // The key in the reader's record, which is in lower case: the attribute Description is found
  // under description.
  const char* key;
  std::string expected;
};

class HostileValueTest : public ::testing::TestWithParam<HostileValue> {};

// The document holds one shape, so the reader must give one record, however large or odd the text
// around it is.
TEST_P(HostileValueTest, ReadsTheDocumentedValue) {
  ScratchFolder folder;
  const std::string path = folder.Xml(GetParam().bytes());
  StreamCapture out(std::cout);
  const AnnotationList records = GetParam().reader(path);
  ASSERT_EQ(records.size(), 1u);
  const std::string& value = records.front().at(GetParam().key);
  // Sizes are compared first, because a wrong length says more about a huge value than its text
  // does.
  EXPECT_EQ(value.size(), GetParam().expected.size());
  // EXPECT_EQ would print both strings in full on a failure, up to 100 million characters each;
  // this shows the first 40.
  EXPECT_TRUE(value == GetParam().expected) << "value begins with " << value.substr(0, 40);
}

// The parentheses matter: with braces the two arguments would be taken as a list of characters,
// and the count does not fit into one.
const std::string kHundredMegabytes(100'000'000, 'v');

// Each level repeats the one before ten times, so lol9, which follows lol3 directly, would expand
// to 10,000 copies or 30,000 characters. The readers must return the reference itself, both from
// the attribute and from the text.
const std::string kLaughs =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE Root [\n"
    "  <!ENTITY lol \"lol\">\n"
    "  <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
    "  <!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
    "  <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
    "  <!ENTITY lol9 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
    "]>\n"
    "<Root><Rectangle Index=\"1\" "
    "Description=\"&lol9;\"><Center>&lol9;</Center></Rectangle></Root>";

// The cases cover size, entities, encodings and bytes that are not valid text. Values come out as
// UTF-8 whatever the encoding of the file: E9 in Latin-1 and U+00E9 in UTF-16 both become C3 A9.
// Bytes that are invalid in UTF-8 are kept as they are and not replaced. The reference to D800,
// half of a surrogate pair, becomes ED A0 80, and the expected string is split after it because
// the b that follows would be read as part of the hexadecimal escape.
INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileValueTest,
    ::testing::Values(
        HostileValue{"Nesting200000Deep",
                     [] {
                       // A walk that calls itself for each level would need 200,000 stack frames
                       // to reach the rectangle in the middle.
                       return Repeated("<a>", 200'000) + "<Rectangle Index=\"7\"/>" +
                              Repeated("</a>", 200'000);
                     },
                     ParseRectangleAnnotations, "index", "7"},
        HostileValue{"HundredMegabyteAttribute",
                     [] { return "<Rectangle Description=\"" + kHundredMegabytes + "\"/>"; },
                     ParseRectangleAnnotations, "description", kHundredMegabytes},
        HostileValue{
            "HundredMegabyteText",
            [] { return "<Rectangle><Center>" + kHundredMegabytes + "</Center></Rectangle>"; },
            ParseRectangleAnnotations, "center", kHundredMegabytes},
        HostileValue{"HundredThousandAttributes",
                     [] {
                       std::string xml = "<Rectangle";
                       // The numbered names are all different, and Label comes after them, so the
                       // lookup has to get past 100,000 attributes.
                       for (int i = 0; i < 100'000; ++i) xml += " a" + std::to_string(i) + "=\"x\"";
                       return xml + " Label=\"last\"/>";
                     },
                     ParseRectangleAnnotations, "label", "last"},
        HostileValue{"BillionLaughsAttributeIsNotExpanded", [] { return kLaughs; },
                     ParseRectangleAnnotations, "description", "&lol9;"},
        HostileValue{"BillionLaughsTextIsNotExpanded", [] { return kLaughs; },
                     ParseRectangleAnnotations, "center", "&lol9;"},
        HostileValue{"ExternalEntityIsNotExpanded",
                     [] {
                       return std::string(
                           "<?xml version=\"1.0\"?>\n"
                           "<!DOCTYPE Root [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>\n"
                           "<Root><Text Index=\"1\"><Content>&secret;</Content></Text></Root>");
                     },
                     ParseTextAnnotations, "content", "&secret;"},
        HostileValue{
            "Utf16LittleEndianWithByteOrderMark",
            [] { return Utf16Le(u"\uFEFF<Rectangle Description=\"caf\u00e9 \U0001F600\"/>"); },
            ParseRectangleAnnotations, "description", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        HostileValue{"Utf16BigEndianWithByteOrderMark",
                     [] { return Utf16Be(u"\uFEFF<Rectangle Description=\"caf\u00e9\"/>"); },
                     ParseRectangleAnnotations, "description", "caf\xC3\xA9"},
        HostileValue{"Utf32LittleEndianWithByteOrderMark",
                     [] { return Utf32(U"\uFEFF<Rectangle Description=\"\U0001F600\"/>", true); },
                     ParseRectangleAnnotations, "description", "\xF0\x9F\x98\x80"},
        HostileValue{"Utf32BigEndianWithByteOrderMark",
                     [] { return Utf32(U"\uFEFF<Rectangle Description=\"caf\u00e9\"/>", false); },
                     ParseRectangleAnnotations, "description", "caf\xC3\xA9"},
        HostileValue{"Latin1Declaration",
                     [] {
                       return std::string(
                           "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                           "<Rectangle Description=\"caf\xE9 \xB0\"/>");
                     },
                     ParseRectangleAnnotations, "description", "caf\xC3\xA9 \xC2\xB0"},
        HostileValue{"InvalidUtf8PassesThroughUnchanged",
                     [] { return std::string("<Rectangle Description=\"a\xFF\xC3(b\"/>"); },
                     ParseRectangleAnnotations, "description", "a\xFF\xC3(b"},
        HostileValue{"NulCharacterReferenceEndsTheValue",
                     [] { return std::string("<Rectangle Description=\"ab&#0;cd\"/>"); },
                     ParseRectangleAnnotations, "description", "ab"},
        HostileValue{"SurrogateCharacterReferenceGivesItsThreeBytes",
                     [] { return std::string("<Rectangle Description=\"a&#xD800;b\"/>"); },
                     ParseRectangleAnnotations, "description",
                     "a\xED\xA0\x80"
                     "b"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Numbers ------------------------------------------------------------------

struct HostileNumbers {
  const char* name;
  std::string text;
  std::vector<double> expected;
  // One line on the error stream is expected for each token that is not taken as a number.
  std::size_t error_lines;
};

class HostileNumbersTest : public ::testing::TestWithParam<HostileNumbers> {};

// Counts newline characters, so a last line without one would not be counted.
std::size_t LineCount(const std::string& text) {
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

// Tokens that are refused leave no gap: the values that follow move up, and the list is shorter
// than the number of tokens.
TEST_P(HostileNumbersTest, ReadsWhatIsANumberAndReportsTheRest) {
  StreamCapture err(std::cerr);
  const std::vector<double> values = ParsePoints(GetParam().text);
  ASSERT_EQ(values.size(), GetParam().expected.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // NaN is not equal even to itself, so it needs a test of its own.
    if (std::isnan(GetParam().expected[i])) {
      EXPECT_TRUE(std::isnan(values[i])) << i;
    } else {
      EXPECT_EQ(values[i], GetParam().expected[i]) << i;
    }
  }
  EXPECT_EQ(LineCount(err.Text()), GetParam().error_lines);
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The largest double is about 1.8e308, so 1e308 is taken while 1e309 and -1e99999 are too large.
// 2e-400 is below the smallest double and is reported too, not read as 0. The hexadecimal forms
// work out as 1 * 2^3 = 8, 8/16 = 0.5 and -1.5 * 2 = -3. Infinity and NaN count as numbers, in
// either case of letters. An empty token costs a line just as a bad one does.
INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileNumbersTest,
    ::testing::Values(
        HostileNumbers{"HugeExponents", "1e308,1e309,-1e99999,2e-400,5", {1e308, 5}, 3},
        HostileNumbers{"HexadecimalFloats", "0x1p3,0x.8,-0X1.8P1", {8, 0.5, -3}, 0},
        HostileNumbers{
            "InfinityAndNaN", "inf,-INFINITY,nan,NaN(123)", {kInf, -kInf, kNaN, kNaN}, 0},
        HostileNumbers{"ThousandsOfBadTokens", Repeated("x,", 5000) + "1,2", {1, 2}, 5000},
        HostileNumbers{"ThousandsOfEmptyTokens", Repeated(",", 3000) + "4", {4}, 3000}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The COCO file ------------------------------------------------------------

const char* const kHeader = "<User Time=\"t\"/><LabelList><Label LabelType=\"A\"/></LabelList>";

// JSON has no infinity or NaN, and the JSON library writes null for them. The rectangle's left
// edge is null although its third corner has x 2. In the polygon just the x values are affected: y
// still gives top 1 and height 4 - 1 = 3.
TEST(HostileCocoTest, NonFiniteCoordinatesKeepTheFileValidJson) {
  ScratchFolder folder;
  const std::string xml =
      folder.Xml(std::string("<Root>") + kHeader +
                 "<Rectangle Label=\"A\"><Point>inf,nan</Point><Point>0,0</Point>"
                 "<Point>2,-inf</Point></Rectangle>"
                 "<Polygon Label=\"A\"><Point>nan,1</Point><Point>3,4</Point></Polygon>"
                 "</Root>");
  ConvertQuietly(xml, folder.File("out.json"));
  // Parsing is a check in itself, since a bare nan or inf in the file would make it throw.
  const nlohmann::ordered_json coco =
      nlohmann::ordered_json::parse(ReadBytes(folder.File("out.json")));
  EXPECT_EQ(coco["annotations"][0]["bbox"].dump(), "[null,null,null,null]");
  EXPECT_EQ(coco["annotations"][0]["area"].dump(), "null");
  // The first point is repeated at the end, which closes the outline; the data set builder's
  // polygons have no such repeat.
  EXPECT_EQ(coco["annotations"][1]["segmentation"].dump(), "[[null,1.0,3.0,4.0,null,1.0]]");
  EXPECT_EQ(coco["annotations"][1]["bbox"].dump(), "[null,1.0,null,3.0]");
}

// The bad byte follows the A, hence index 1 in the message. It passes the XML loader and is
// refused when the JSON text is written, which is late enough for a careless writer to have
// emptied the old file.
TEST(HostileCocoTest, InvalidUtf8FailsAndKeepsTheExistingFile) {
  ScratchFolder folder;
  const std::string xml = folder.Xml(
      "<Root><User Time=\"t\"/><LabelList><Label LabelType=\"A\xFF\"/></LabelList></Root>");
  const std::string output = folder.File("out.json");
  WriteBytes(output, "previous contents");
  try {
    ConvertQuietly(xml, output);
    FAIL() << "the conversion succeeded";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(),
                 "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
  }
  EXPECT_EQ(ReadBytes(output), "previous contents");
  // Two entries are the XML file and the old output, so no temporary file was left behind by the
  // failure.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()),
                          std::filesystem::directory_iterator()),
            2);
}

// All 200,000 masks are listed, though they share one Index, and the polygon in the innermost one
// still gets its mask's id. Reading and writing both have to manage the depth without running out
// of stack.
TEST(HostileCocoTest, DeeplyNestedDocumentConverts) {
  ScratchFolder folder;
  const std::string xml =
      folder.Xml(std::string("<Root>") + kHeader + Repeated("<Mask Index=\"m\">", 200'000) +
                 "<Polygon Label=\"A\"><Point>1,2</Point><Point>3,5</Point></Polygon>" +
                 Repeated("</Mask>", 200'000) + "</Root>");
  ConvertQuietly(xml, folder.File("out.json"));
  const nlohmann::ordered_json coco =
      nlohmann::ordered_json::parse(ReadBytes(folder.File("out.json")));
  EXPECT_EQ(coco["masks"].size(), 200'000u);
  EXPECT_EQ(coco["annotations"][0]["maskId"], "m");
  EXPECT_EQ(coco["annotations"][0]["bbox"].dump(), "[1.0,2.0,2.0,3.0]");
}

}  // namespace
