/*
 * Exercises the loading and text-level helpers that the annotation readers rest on: LoadXml with
 * its error messages, printed path and handling of encodings, then Join, ParsePoints and
 * ParseLabelOnAnnotation. The larger checks are tables: a small struct holds input and expected
 * result, a fixture carries it, and a lambda turns its name member into the test name. LoadXml
 * prints to std::cout and ParsePoints reports to std::cerr, so a StreamCapture has to stand before
 * the call whose output is checked. The locale test changes state of the whole process and
 * restores it through ScopedLocale.
 */
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reading/annotation_reading.h"
#include "reading_test_support.h"
#include "test_support.h"

namespace {

using quorin::testing::DataPath;
using quorin::testing::DocumentFrom;
using quorin::testing::ScratchFolder;
using quorin::testing::StreamCapture;

// The full report for one unreadable token, line end included, so a text with several bad tokens
// expects a sum of these lines.
const std::string kInvalidLine = "Invalid argument: invalid stod argument\n";
// Overflow and underflow share this line: 1e999 and 1e-400 are reported alike.
const std::string kOutOfRangeLine = "Out of range: stod argument out of range\n";
constexpr double kInf = std::numeric_limits<double>::infinity();
// Compares unequal to itself, so vectors that hold it need SameValues in place of operator==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// FAIL() returns from the test, so a load that does not throw ends there and the printed path is
// not checked as well.
TEST(LoadXml, MissingFileThrowsWithParserDescriptionAfterPrintingPath) {
  StreamCapture out(std::cout);
  try {
    LoadXml("/no/such/annotation.xml");
    FAIL() << "LoadXml did not throw";
  } catch (const std::runtime_error& error) {
    // Both sides are C strings: EXPECT_STREQ compares their characters, where EXPECT_EQ would
    // compare two addresses.
    EXPECT_STREQ(error.what(), "Failed to load xml file: File was not found");
  }
  EXPECT_EQ(out.Text(), "/no/such/annotation.xml");
}

TEST(LoadXml, MalformedFileThrowsWithParserDescriptionAfterPrintingPath) {
  const std::string path = DataPath("reading_malformed.xml");
  StreamCapture out(std::cout);
  try {
    LoadXml(path);
    FAIL() << "LoadXml did not throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to load xml file: Start-end tags mismatch");
  }
  EXPECT_EQ(out.Text(), path);
}

TEST(LoadXml, LoadedFileGivesItsDocumentAndPrintsThePathWithoutLineEnd) {
  const std::string path = DataPath("reading_header_only.xml");
  StreamCapture out(std::cout);
  // A document owns its nodes, so both results stay in variables while their elements are looked
  // at. Loading twice shows that nothing is printed between or after the paths.
  const pugi::xml_document first = LoadXml(path);
  const pugi::xml_document second = LoadXml(path);
  EXPECT_STREQ(first.document_element().name(), "Annotation");
  EXPECT_STREQ(second.document_element().name(), "Annotation");
  EXPECT_EQ(out.Text(), path + path);
}

// The bytes are a std::string so that they can hold NULs. The message is the parser's part alone;
// the test puts the fixed prefix before it. The name becomes part of a test name, so it must be
// unique in its table and made of letters, digits and underscores.
struct UnloadableCase {
  const char* name;
  std::string bytes;
  std::string message;
};

class LoadXmlUnloadable : public ::testing::TestWithParam<UnloadableCase> {};

TEST_P(LoadXmlUnloadable, ThrowsWithTheParserDescription) {
  // Has to outlive the LoadXml call, since the file is written into this folder.
  const ScratchFolder scratch;
  const std::string path = scratch.Write("annotation.xml", GetParam().bytes);
  StreamCapture out(std::cout);
  try {
    LoadXml(path);
    FAIL() << "LoadXml did not throw";
  } catch (const std::runtime_error& error) {
    // Here one side is a std::string, so EXPECT_EQ compares contents.
    EXPECT_EQ(error.what(), "Failed to load xml file: " + GetParam().message);
  }
  EXPECT_EQ(out.Text(), path);
}

// Input without any element fails with "No document element found", even if it is a well-formed
// comment or declaration. The cases with NULs pass an explicit length, because construction from a
// plain literal would stop at the first NUL: the 7 bytes of Utf16EndingInHalfAUnit are three whole
// units and the first byte of a fourth.
INSTANTIATE_TEST_SUITE_P(
    Contents, LoadXmlUnloadable,
    ::testing::Values(
        UnloadableCase{"EmptyFile", "", "No document element found"},
        UnloadableCase{"TextOnly", "no markup here", "No document element found"},
        UnloadableCase{"DeclarationOnly", "<?xml version=\"1.0\"?>\n", "No document element found"},
        UnloadableCase{"CommentOnly", "<!-- nothing -->", "No document element found"},
        UnloadableCase{"UnclosedRoot", "<Annotation><Rectangle/>", "Start-end tags mismatch"},
        UnloadableCase{"MismatchedEndTag", "<Annotation></Annotations>", "Start-end tags mismatch"},
        UnloadableCase{"UnterminatedAttribute", "<Annotation Index=\"1></Annotation>",
                       "Error parsing element attribute"},
        UnloadableCase{"UnterminatedCdata", "<Annotation><![CDATA[1,2</Annotation>",
                       "Error parsing CDATA section"},
        UnloadableCase{"TagStartingWithDigit", "<1Annotation/>", "Could not determine tag type"},
        // The half of a UTF-16 unit at the end of a file is not read: "<a/", not "<a/>".
        UnloadableCase{"Utf16EndingInHalfAUnit", std::string("<\0a\0/\0>", 7),
                       "Error parsing start element tag"},
        UnloadableCase{"Latin1EndingInALessThanSign",
                       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><A><B>x</B><",
                       "Start-end tags mismatch"},
        // Three bytes are too few to tell UTF-16 from UTF-8: the NUL ends the text.
        UnloadableCase{"ThreeBytesAreUtf8", std::string("\0<\0", 3), "No document element found"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text in any encoding comes out as UTF-8; UTF-8 bytes pass unchecked.
struct EncodingCase {
  const char* name;
  std::string bytes;
  std::string file_name;
};

// Encodes text as the bytes of a UTF-16 file, with the byte order mark in front that tells a
// reader the order of the bytes.
std::string Utf16(const std::u16string& text, bool little_endian) {
  std::string bytes;
  // The mark goes through the same loop as the text, so it comes out as FF FE in little-endian
  // order and as FE FF in big-endian order.
  for (const char16_t unit : u"\xFEFF" + text) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    // The braces build a string of exactly two characters, so a zero byte is kept: ö, the unit
    // 00F6, becomes F6 00 or 00 F6.
    bytes += little_endian ? std::string{low, high} : std::string{high, low};
  }
  return bytes;
}

class LoadXmlEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(LoadXmlEncoding, ReadersGiveUtf8) {
  const ScratchFolder scratch;
  const std::string path = scratch.Write("annotation.xml", GetParam().bytes);
  // Keeps the path that LoadXml prints out of the test's output; its text is not checked here.
  StreamCapture out(std::cout);
  EXPECT_EQ(ParseImageInformation(LoadXml(path)).at("file_name"), GetParam().file_name);
}

// The Latin-1 bytes F6 and DF must come out as the two-byte UTF-8 forms of ö and ß. In the last
// case C3 announces a two-byte character but 28 cannot continue it, and FF occurs nowhere in
// UTF-8; both are expected back as they were.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadXmlEncoding,
    ::testing::Values(
        EncodingCase{"Utf8WithoutDeclaration",
                     "<ImageInformation><FileName>Größe.png</FileName></ImageInformation>",
                     "Größe.png"},
        EncodingCase{
            "Utf8ByteOrderMark",
            "\xEF\xBB\xBF<ImageInformation><FileName>Größe.png</FileName></ImageInformation>",
            "Größe.png"},
        EncodingCase{
            "Utf16LittleEndian",
            Utf16(u"<ImageInformation><FileName>Größe.png</FileName></ImageInformation>", true),
            "Größe.png"},
        EncodingCase{
            "Utf16BigEndian",
            Utf16(u"<ImageInformation><FileName>Größe.png</FileName></ImageInformation>", false),
            "Größe.png"},
        EncodingCase{"Latin1Declaration",
                     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                     "<ImageInformation><FileName>Gr\xF6\xDF"
                     "e.png</FileName></ImageInformation>",
                     "Größe.png"},
        EncodingCase{"InvalidUtf8PassesUnchanged",
                     "<ImageInformation><FileName>a\xC3\x28\xFF.png</FileName></ImageInformation>",
                     "a\xC3\x28\xFF.png"}),
    [](const auto& info) { return std::string(info.param.name); });

struct JoinCase {
  const char* name;
  std::vector<std::string> pieces;
  std::string separator;
  std::string joined;
};

class JoinTable : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinTable, PlacesTheSeparatorOnlyAfterSomething) {
  EXPECT_EQ(Join(GetParam().pieces, GetParam().separator), GetParam().joined);
}

// What counts is whether the result so far is empty, not whether a piece came before: an empty
// piece and "a" give "a", while "a" and an empty piece give "a,". Leading empty pieces thus
// vanish, and the number of pieces cannot be read back from the result.
INSTANTIATE_TEST_SUITE_P(
    Pieces, JoinTable,
    ::testing::Values(JoinCase{"NoPieces", {}, ",", ""}, JoinCase{"OnePiece", {"a"}, ",", "a"},
                      JoinCase{"TwoPieces", {"a", "b"}, ",", "a,b"},
                      JoinCase{"EmptyThenPiece", {"", "a"}, ",", "a"},
                      JoinCase{"PieceThenEmpty", {"a", ""}, ",", "a,"},
                      JoinCase{"EmptyBetween", {"a", "", "b"}, ",", "a,,b"},
                      JoinCase{"TwoEmpty", {"", ""}, ",", ""},
                      JoinCase{"EmptiesThenPieces", {"", "", "a", "b"}, ",", "a,b"},
                      JoinCase{"PieceThenTwoEmpty", {"a", "", ""}, ",", "a,,"},
                      JoinCase{"LongSeparator", {"1,2", "3,4"}, ", ", "1,2, 3,4"},
                      JoinCase{"EmptySeparator", {"a", "b"}, "", "ab"}),
    [](const auto& info) { return std::string(info.param.name); });

// The error_lines are the whole expected text of std::cerr, in token order; an empty string
// demands silence.
struct ParsePointsCase {
  const char* name;
  std::string text;
  std::vector<double> values;
  std::string error_lines;
};

// Equal as numbers, NaN matching NaN and the sign of zero kept.
bool SameValues(const std::vector<double>& actual, const std::vector<double>& expected) {
  // Comes first because the loop uses one index for both vectors.
  if (actual.size() != expected.size()) {
    return false;
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // The sign bit is compared because -0.0 == 0.0 holds. An expected NaN accepts a NaN of either
    // sign, and an unexpected NaN fails the == comparison.
    const bool same =
        std::isnan(expected[i])
            ? std::isnan(actual[i])
            : actual[i] == expected[i] && std::signbit(actual[i]) == std::signbit(expected[i]);
    if (!same) {
      return false;
    }
  }
  return true;
}

class ParsePointsTable : public ::testing::TestWithParam<ParsePointsCase> {};

TEST_P(ParsePointsTable, ReadsTheNumbersAndReportsEachBadToken) {
  // Must exist before ParsePoints runs, or the reports would go past it to the real stream.
  StreamCapture err(std::cerr);
  const std::vector<double> values = ParsePoints(GetParam().text);
  EXPECT_PRED2(SameValues, values, GetParam().values);
  EXPECT_EQ(err.Text(), GetParam().error_lines);
}

// A bad token is reported and left out, so the values after it move up: "1,,2" gives 1 and 2 with
// one error line. A single trailing comma opens no further token, while a leading one leaves an
// empty token. Reading stops at the first character that does not fit, so "3abc" is 3. Hexadecimal
// floats scale by powers of two: 0X1.8P1 is 1.5 * 2 = 3. 9007199254740993 is 2^53 + 1, halfway
// between two doubles, and rounds to the even one, 9007199254740992.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParsePointsTable,
    ::testing::Values(
        ParsePointsCase{"EmptyText", "", {}, ""}, ParsePointsCase{"OnePair", "1,2", {1, 2}, ""},
        ParsePointsCase{"TrailingComma", "1,2,", {1, 2}, ""},
        ParsePointsCase{"TwoCommas", "1,,2", {1, 2}, kInvalidLine},
        ParsePointsCase{"LeadingComma", ",1", {1}, kInvalidLine},
        ParsePointsCase{"LoneComma", ",", {}, kInvalidLine},
        ParsePointsCase{"OnlyCommas", ",,,", {}, kInvalidLine + kInvalidLine + kInvalidLine},
        ParsePointsCase{"LeadingBlanks", " 1.5, 2e1", {1.5, 20}, ""},
        ParsePointsCase{"LeadingTabsAndLineEnds", "\t\n\r\v\f7,\n8", {7, 8}, ""},
        ParsePointsCase{"TrailingCharactersIgnored", "3abc,4", {3, 4}, ""},
        ParsePointsCase{"TrailingBlanksIgnored", "5 ,6 ", {5, 6}, ""},
        ParsePointsCase{"BlankInsideNumberEndsIt", "1 2,3", {1, 3}, ""},
        ParsePointsCase{"SecondDecimalPointIgnored", "1.5.5", {1.5}, ""},
        ParsePointsCase{"UnitSuffixIgnored", "12px,7mm", {12, 7}, ""},
        ParsePointsCase{"NotANumber", "x,4", {4}, kInvalidLine},
        ParsePointsCase{"BlankToken", " ,4", {4}, kInvalidLine},
        ParsePointsCase{"SignDotOrExponentAlone",
                        "+,-,.,e5",
                        {},
                        kInvalidLine + kInvalidLine + kInvalidLine + kInvalidLine},
        ParsePointsCase{"DecimalCommaReadsAsTwoTokens", "1,5", {1, 5}, ""},
        ParsePointsCase{"Signs", "+3,-4,-0", {3, -4, -0.0}, ""},
        ParsePointsCase{"BareFractions", ".5,5.,-.25", {0.5, 5, -0.25}, ""},
        ParsePointsCase{"Exponents", "1E3,2e+2,25e-1", {1000, 200, 2.5}, ""},
        ParsePointsCase{"ExponentWithoutDigitsIgnored", "1e,2e+", {1, 2}, ""},
        ParsePointsCase{"HexadecimalFloats", "0x1p3,0X1.8P1,0x10,-0x.8p1", {8, 3, 16, -1}, ""},
        ParsePointsCase{"HexadecimalPrefixAloneIsZero", "0x", {0}, ""},
        ParsePointsCase{
            "InfinitySpellings", "inf,-INF,Infinity,+iNfInItY", {kInf, -kInf, kInf, kInf}, ""},
        ParsePointsCase{"InfinityPrefix", "infinit", {kInf}, ""},
        ParsePointsCase{
            "NaNSpellings", "nan,NAN,-nan,nan(123),NaN(x)", {kNaN, kNaN, kNaN, kNaN, kNaN}, ""},
        ParsePointsCase{"LargestDouble", "1.7976931348623157e308", {DBL_MAX}, ""},
        ParsePointsCase{"SmallestNormalDouble", "2.2250738585072014e-308", {DBL_MIN}, ""},
        ParsePointsCase{"Overflow", "1e999", {}, kOutOfRangeLine},
        ParsePointsCase{"NegativeOverflow", "-1e999,1", {1}, kOutOfRangeLine},
        ParsePointsCase{"JustAboveLargestDouble", "1.8e308", {}, kOutOfRangeLine},
        ParsePointsCase{"Underflow", "1e-400", {}, kOutOfRangeLine},
        ParsePointsCase{"SubnormalIsUnderflow", "1e-310,2", {2}, kOutOfRangeLine},
        ParsePointsCase{"HexadecimalOverflow", "0x1p99999", {}, kOutOfRangeLine},
        ParsePointsCase{"ErrorsInTextOrder", "1e999,x,2", {2}, kOutOfRangeLine + kInvalidLine},
        ParsePointsCase{"PointList", "10.5,20.25,30,40", {10.5, 20.25, 30, 40}, ""},
        ParsePointsCase{"DecimalsCorrectlyRounded",
                        "0.1,0.3,-1234.56,123456789012345,0.000000000000001",
                        {0.1, 0.3, -1234.56, 123456789012345.0, 1e-15},
                        ""},
        ParsePointsCase{"ManyDigitsCorrectlyRounded",
                        "9007199254740993,0.12345678901234567,-1.0000000000000002",
                        {9007199254740992.0, 0.12345678901234567, -1.0000000000000002},
                        ""},
        ParsePointsCase{"LeadingZeros", "007.50,-000,00", {7.5, -0.0, 0}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets the process's locale for the test and puts the previous one back.
class ScopedLocale {
 public:
  // With nullptr, setlocale only asks for the current name. The string it returns may be
  // overwritten by the next setlocale call, so it is copied into previous_ before the body changes
  // the locale.
  explicit ScopedLocale(const char* name) : previous_(std::setlocale(LC_ALL, nullptr)) {
    // On failure setlocale returns null and leaves the locale as it was, so an object that is not
    // set changes nothing.
    set_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
  // A copy would restore the locale a second time, at some other moment.
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  bool IsSet() const { return set_; }

 private:
  std::string previous_;
  bool set_ = false;
};

TEST(ParsePoints, ReadsDecimalPointsUnderACommaDecimalLocale) {
  const std::string before = std::setlocale(LC_ALL, nullptr);
  {
    const ScopedLocale german("de_DE.UTF-8");
    if (!german.IsSet()) {
      // Skipping returns from the test; the destructor of german still runs on the way out.
      GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed (Debian: locales-all)";
    }
    // The locale takes effect for the C library's own conversion: it stops at the point.
    ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);
    StreamCapture err(std::cerr);
    EXPECT_EQ(ParsePoints("1.5,2.25,-0.5e1,0x1.8p1"), (std::vector<double>{1.5, 2.25, -5, 3}));
    // The comma stays a separator: the C library would read "1,5" as one and a half here, but two
    // numbers are expected.
    EXPECT_EQ(ParsePoints("1,5"), (std::vector<double>{1, 5}));
    EXPECT_EQ(err.Text(), "");
  }
  // Checked outside the block, after german has been destroyed.
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
}

struct LabelCase {
  const char* name;
  std::string xml;
  std::string label;
};

class ParseLabelOnAnnotationTable : public ::testing::TestWithParam<LabelCase> {};

TEST_P(ParseLabelOnAnnotationTable, GivesTheLabelAttributeOfTheElement) {
  // The node passed on is a mere handle into this document, so the document must be a variable
  // that outlives the call.
  const pugi::xml_document document = DocumentFrom(GetParam().xml);
  EXPECT_EQ(ParseLabelOnAnnotation(document.document_element()), GetParam().label);
}

// A missing and an empty attribute both give an empty label and cannot be told apart. Blanks
// around the label are kept and entities are decoded, while a tab or line end inside the value
// becomes one space each.
INSTANTIATE_TEST_SUITE_P(
    Elements, ParseLabelOnAnnotationTable,
    ::testing::Values(
        LabelCase{"Present", "<Rectangle Index=\"1\" Label=\"mass\"/>", "mass"},
        LabelCase{"Absent", "<Rectangle Index=\"1\"/>", ""},
        LabelCase{"Empty", "<Rectangle Label=\"\"/>", ""},
        LabelCase{"NameIsCaseSensitive", "<Rectangle label=\"mass\" LABEL=\"x\"/>", ""},
        LabelCase{"ChildElementIsNotTheAttribute", "<Rectangle><Label>mass</Label></Rectangle>",
                  ""},
        LabelCase{"OnlyTheElementItself", "<Mask><Rectangle Label=\"inner\"/></Mask>", ""},
        LabelCase{"KeptVerbatim", "<Rectangle Label=\" Mass &amp; cyst \"/>", " Mass & cyst "},
        LabelCase{"WhiteSpaceBecomesSpaces", "<Rectangle Label=\"a\tb\nc\"/>", "a b c"}),
    [](const auto& info) { return std::string(info.param.name); });

// A default-constructed node is pugixml's null handle, which is what a failed lookup returns.
TEST(ParseLabelOnAnnotation, EmptyNodeGivesEmptyLabel) {
  EXPECT_EQ(ParseLabelOnAnnotation(pugi::xml_node()), "");
}

}  // namespace
