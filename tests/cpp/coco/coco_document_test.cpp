/*
 * Runs whole conversions from XML text to a COCO file in a scratch folder and checks the bytes
 * written, the exceptions raised and what is left on disk. Inputs are put together from small XML
 * fragments; the output is compared as text, with the clock-dependent members masked first, or
 * parsed back into ordered_json. CategoryIdTable outlives a conversion and also serves direct
 * calls of GetAnnotations, so some tests look at what it holds after a run. The last tests read
 * the clock texts directly, some of them after changing the process-wide TZ variable, which
 * SavedTimeZone puts back.
 */
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "coco/coco_export.h"
#include "coco_test_files.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quorin::testing::ConvertQuietly;
using quorin::testing::DataPath;
using quorin::testing::DocumentFrom;
using quorin::testing::ReadBytes;
using quorin::testing::ScratchFolder;
using quorin::testing::WriteBytes;

// A conversion without a User element fails with "Invalid xml format" (see the NoUser case), so
// each annotation built here carries one. Its Time value turns up in the output as date_captured.
const char* const kUser = R"(<User UserID="u" Mode="m" State="s" Time="t"/>)";

std::string Annotation(const std::string& body) {
  return std::string("<Annotation>") + kUser + body + "</Annotation>";
}

// Names of one folder level, not of its subfolders. A set makes the comparison independent of the
// order in which the directory is listed; the tests use it to show that no temporary file stays
// behind.
std::set<std::string> NamesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Replaces the value of `key` (a string member that must occur once) by
// `placeholder` and returns the value that stood there.
std::string TakeStringMember(std::string& text, const std::string& key,
                             const std::string& placeholder) {
  // Matches the writer's exact spacing and the opening quote, so a member that is null or a number
  // counts as missing.
  const std::string opening = "\"" + key + "\": \"";
  const std::size_t start = text.find(opening);
  if (start == std::string::npos) throw std::runtime_error("no member " + key);
  // Searching on from start + 1 finds a second occurrence; masking just one of two would leave a
  // clock value in the text.
  if (text.find(opening, start + 1) != std::string::npos) throw std::runtime_error("two " + key);
  const std::size_t value_start = start + opening.size();
  // The value ends at the next quote, with no regard to escapes, which is enough for the digits
  // and slashes of the clock texts.
  const std::size_t value_end = text.find('"', value_start);
  const std::string value = text.substr(value_start, value_end - value_start);
  text.replace(value_start, value_end - value_start, placeholder);
  return value;
}

// The clock values are checked against the clock functions read around the
// conversion (so a conversion across midnight passes) and then masked.
void ExpectClockValuesAndMask(std::string& text, const std::string& year_before,
                              const std::string& date_before) {
  const std::string year_after = GetCurrentYear();
  const std::string date_after = GetCurrentDateFormatted();
  const std::string year = TakeStringMember(text, "year", "YYYY");
  const std::string date = TakeStringMember(text, "date_created", "YYYY/MM/DD");
  // Each value may match either reading: a run that starts on 31 December and ends on 1 January
  // can rightly hold the old or the new year.
  EXPECT_TRUE(year == year_before || year == year_after) << year;
  EXPECT_TRUE(date == date_before || date == date_after) << date;
  EXPECT_TRUE(std::regex_match(year, std::regex("[1-9][0-9]*"))) << year;
  EXPECT_TRUE(std::regex_match(date, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2}"))) << date;
}

std::string ConvertToMaskedText(const std::string& xml_path, const std::string& output_path) {
  // Both clock texts must be read before the conversion starts, or a midnight in between would
  // leave the written date matching neither reading.
  const std::string year_before = GetCurrentYear();
  const std::string date_before = GetCurrentDateFormatted();
  ConvertQuietly(xml_path, output_path);
  std::string text = ReadBytes(output_path);
  ExpectClockValuesAndMask(text, year_before, date_before);
  return text;
}

TEST(GenerateCOCOJson, MatchesTheGoldenFileByteForByte) {
  ScratchFolder folder;
  const std::string text =
      ConvertToMaskedText(DataPath("coco_golden.xml"), folder.File("golden.json"));
  // The text is already masked here, so the golden file has to hold the same placeholders, YYYY
  // and YYYY/MM/DD, in place of clock values.
  EXPECT_EQ(text, ReadBytes(DataPath("coco_golden.json")));
  // The document ends at its closing brace, without a final newline.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("\\u"), std::string::npos);
}

// No optional section, no shape: empty strings and empty arrays throughout.
TEST(GenerateCOCOJson, DocumentWithOnlyAUser) {
  ScratchFolder folder;
  const std::string text =
      ConvertToMaskedText(folder.Xml("<Annotation><User/></Annotation>"), folder.File("out.json"));
  EXPECT_EQ(text, R"({
    "info": {
        "description": "Copyright (c) Tamsorel. All rights reserved. Quorin XML in COCO format",
        "url": null,
        "year": "YYYY",
        "version": "1.0",
        "contributor": "Tamsorel",
        "date_created": "YYYY/MM/DD"
    },
    "license": {
        "id": null,
        "name": null,
        "url": null
    },
    "images": {
        "id": 1,
        "height": "",
        "width": "",
        "file_name": "",
        "license": null,
        "flickr_url": null,
        "coco_url": null,
        "date_captured": ""
    },
    "categories": [],
    "masks": [],
    "annotations": []
})");
}

// Sizes are not converted to numbers: 0512 keeps its leading zero and 1e3 is not turned into 1000.
// The blank before the file name survives too. Comparing the dump of an ordered_json checks the
// order of the members along with their values.
TEST(GenerateCOCOJson, ImageSizeStaysTextAsWritten) {
  ScratchFolder folder;
  ConvertQuietly(folder.Xml(Annotation("<ImageInformation><FileName> a b.png</FileName>"
                                       "<Width>0512</Width><Height>1e3</Height>"
                                       "</ImageInformation>")),
                 folder.File("out.json"));
  const ordered_json images = ordered_json::parse(ReadBytes(folder.File("out.json"))).at("images");
  EXPECT_EQ(images.dump(),
            R"({"id":1,"height":"1e3","width":"0512","file_name":" a b.png","license":null,)"
            R"("flickr_url":null,"coco_url":null,"date_captured":"t"})");
}

// One coordinate as the XML spells it, and the text it must have in the output.
struct FloatCase {
  const char* name;
  const char* coordinate;
  const char* printed;
};

class PrintedFloats : public ::testing::TestWithParam<FloatCase> {};

// Shortest text that reads back to the same double, always with a fraction
// or an exponent; values JSON cannot hold become null.
TEST_P(PrintedFloats, InTheWrittenFile) {
  ScratchFolder folder;
  // The tested coordinate is the x of a one-point polygon whose y is 0, so it is the first number
  // of the segmentation.
  ConvertQuietly(
      folder.Xml(Annotation(R"(<LabelList><Label LabelType="A"/></LabelList>)"
                            R"(<Polygon Label="A"><Point>)" +
                            std::string(GetParam().coordinate) + ",0</Point></Polygon>")),
      folder.File("out.json"));
  // The line start, the indentation and the comma enclose the number, so the match covers all of
  // it: 100.0 would not be found inside 1100.0 or 100.05.
  const std::string expected = std::string("\"segmentation\": [\n                [\n") +
                               "                    " + GetParam().printed + ",\n";
  EXPECT_NE(ReadBytes(folder.File("out.json")).find(expected), std::string::npos)
      << ReadBytes(folder.File("out.json"));
}

// Two rows worth working out: 0x1.8p1 is 1.5 times 2, hence 3.0. 12345678901234567 lies above
// 2^53, where doubles are 2 apart, so it falls midway between two of them and rounds to the even
// one, 12345678901234568, printed with an exponent.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintedFloats,
    ::testing::Values(FloatCase{"WholeNumber", "100", "100.0"}, FloatCase{"Zero", "0", "0.0"},
                      FloatCase{"NegativeZero", "-0", "-0.0"}, FloatCase{"Tenth", "0.1", "0.1"},
                      FloatCase{"SumOfTenthAndFifth", "0.30000000000000004", "0.30000000000000004"},
                      FloatCase{"LargeWhole", "1e15", "1e+15"},
                      FloatCase{"LargeWholeWritten", "1000000000000000", "1e+15"},
                      FloatCase{"Small", "0.0000001", "1e-07"},
                      FloatCase{"SeventeenDigits", "12345678901234567", "1.2345678901234568e+16"},
                      FloatCase{"Hexadecimal", "0x1.8p1", "3.0"},
                      FloatCase{"NotANumber", "nan", "null"}, FloatCase{"Infinity", "inf", "null"},
                      FloatCase{"NegativeInfinity", "-infinity", "null"}),
    [](const ::testing::TestParamInfo<FloatCase>& info) { return std::string(info.param.name); });

// Writes input and output under fixed names in the folder, so a second call with the same folder
// replaces the files of the first.
ordered_json ConvertToJson(const ScratchFolder& folder, const std::string& body) {
  ConvertQuietly(folder.Xml(Annotation(body)), folder.File("out.json"));
  return ordered_json::parse(ReadBytes(folder.File("out.json")));
}

// The ids stand in the order of the annotations array, so tests can pair them with the shapes by
// position.
std::vector<int> CategoryIds(const ordered_json& coco) {
  std::vector<int> ids;
  for (const ordered_json& entry : coco.at("annotations")) ids.push_back(entry.at("category_id"));
  return ids;
}

// One point is the least a polygon can have: with a single number the conversion throws, as the
// PolygonWithOneNumber case shows.
const char* const kPolygonA = R"(<Polygon Label="A"><Point>0,0</Point></Polygon>)";
const char* const kPolygonEmpty = R"(<Polygon Label=""><Point>0,0</Point></Polygon>)";

// Ids count the Label elements, not the distinct names: A, B, A become 1, 2, 3. The table holds
// one id for each name, so the second A overwrites 1 with 3, and the polygon gets 3.
TEST(GenerateCOCOJson, DuplicateLabelTypeGivesTwoCategoriesAndTheLaterIdWins) {
  ScratchFolder folder;
  const ordered_json coco =
      ConvertToJson(folder, std::string(R"(<LabelList><Label LabelType="A"/><Label LabelType="B"/>)"
                                        R"(<Label LabelType="A"/></LabelList>)") +
                                kPolygonA);
  EXPECT_EQ(coco.at("categories").dump(),
            R"([{"id":1,"name":"A","supercategory":""},{"id":2,"name":"B","supercategory":""},)"
            R"({"id":3,"name":"A","supercategory":""}])");
  EXPECT_EQ(CategoryIds(coco), std::vector<int>{3});
  EXPECT_EQ(CategoryIdTable, (std::map<std::string, int>{{"A", 3}, {"B", 2}}));
}

// A Label without LabelType still uses up an id and is entered under the empty name, which a shape
// with an empty label then finds. The shapes come in reverse order of the labels, hence 2 before
// 1.
TEST(GenerateCOCOJson, LabelWithoutTypeIsTheEmptyCategory) {
  ScratchFolder folder;
  const ordered_json coco = ConvertToJson(
      folder, std::string(R"(<LabelList><Label LabelType="A"/><Label LabelColor="#FFF"/>)"
                          R"(</LabelList>)") +
                  kPolygonEmpty + kPolygonA);
  EXPECT_EQ(coco.at("categories")[1].dump(), R"({"id":2,"name":"","supercategory":""})");
  EXPECT_EQ(CategoryIds(coco), (std::vector<int>{2, 1}));
}

// The second list sits inside another element and is still found. X takes id 1 and A id 2;
// numbering that began anew for each list would give A id 1.
TEST(GenerateCOCOJson, LabelsOfAllLabelListsCountInOneSequence) {
  ScratchFolder folder;
  const ordered_json coco = ConvertToJson(
      folder, std::string(R"(<LabelList><Label LabelType="X"/></LabelList>)"
                          R"(<Other><LabelList><Label LabelType="A"/></LabelList></Other>)") +
                  kPolygonA);
  EXPECT_EQ(coco.at("categories").size(), 2u);
  EXPECT_EQ(CategoryIds(coco), std::vector<int>{2});
}

// A label that only an earlier file listed must not resolve in a later one.
TEST(GenerateCOCOJson, EachConversionStartsFromAnEmptyCategoryTable) {
  ScratchFolder folder;
  // Plants an entry that no file lists; the exact comparison after the first conversion fails if
  // it is still there.
  CategoryIdTable = {{"stale", 9}};
  ConvertQuietly(folder.Xml(Annotation(std::string(R"(<LabelList><Label LabelType="A"/>)"
                                                   R"(<Label LabelType="B"/></LabelList>)") +
                                       kPolygonA),
                            "first.xml"),
                 folder.File("first.json"));
  EXPECT_EQ(CategoryIdTable, (std::map<std::string, int>{{"A", 1}, {"B", 2}}));

  // What the conversion left is what a direct call resolves with.
  const ordered_json direct = GetAnnotations(
      DocumentFrom(R"(<Annotation><Polygon Label="B"><Point>0,0</Point></Polygon></Annotation>)"));
  EXPECT_EQ(direct.at(0).at("category_id"), 2);

  // The second file has no LabelList, so its label A could resolve only through the id 1 that the
  // first conversion stored.
  try {
    ConvertQuietly(folder.Xml(Annotation(kPolygonA), "second.xml"), folder.File("second.json"));
    FAIL() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "invalid map<K, T> key");
  }
  EXPECT_FALSE(fs::exists(folder.File("second.json")));
  // The table is emptied even when the conversion fails afterwards, so ids from an earlier file do
  // not come back after an error.
  EXPECT_TRUE(CategoryIdTable.empty());
}

// The output's cases are those of the file replacement
// (tests/cpp/internal/file_replacement_test.cpp); these two show that the
// conversion goes through it, with its own message.
TEST(GenerateCOCOJson, ReplacesAnExistingFileCompletelyAndKeepsItsPermissions) {
  ScratchFolder folder;
  const std::string output = folder.File("out.json");
  // The old content is far longer than the new document, so overwriting without cutting the file
  // would leave a tail of x. The new document has no lower-case x of its own, which lets a single
  // search show that nothing old remains.
  WriteBytes(output, std::string(100000, 'x') + "\n");
  // 0640 differs from 0644, the usual mode of a new file under umask 022, and from 0600, which
  // mkstemp gives, so a replacement that did not copy the mode would show.
  ASSERT_EQ(::chmod(output.c_str(), 0640), 0);
  const std::string xml = folder.Xml("<Annotation><User/></Annotation>");
  ConvertQuietly(xml, output);
  const std::string text = ReadBytes(output);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find('x'), std::string::npos);
  EXPECT_NO_THROW(ordered_json::parse(text));
  struct stat status {};
  ASSERT_EQ(::stat(output.c_str(), &status), 0);
  // st_mode also holds the file type; the mask keeps the permission bits and the set-id and sticky
  // bits.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(NamesIn(folder.Path()), (std::set<std::string>{"input.xml", "out.json"}));
}

struct FailureCase {
  const char* name;
  const char* xml;  // nullptr: the input file does not exist
  // A std::type_info cannot be copied into a table row; std::type_index wraps it in a value that
  // can be copied and compared.
  std::type_index type;
  const char* message;
};

// Runs the conversion, expecting exactly `expected` with its message.
void ExpectConversionFailure(const std::string& xml_path, const std::string& output_path,
                             const std::type_index& type, const std::string& message) {
  try {
    ConvertQuietly(xml_path, output_path);
    // Does not return or throw, so the caller's checks of the files left on disk still run.
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& error) {
    // typeid of the caught reference gives the dynamic type, so a class derived from the expected
    // one does not pass: a std::filesystem::filesystem_error would not count as
    // std::runtime_error.
    EXPECT_EQ(std::type_index(typeid(error)), type) << typeid(error).name();
    EXPECT_EQ(std::string(error.what()), message);
  }
}

class FailedConversion : public ::testing::TestWithParam<FailureCase> {
 protected:
  // Without XML it returns a path at which nothing was created; otherwise it writes the input into
  // the folder. Call it once in a test, before the folder's names are compared.
  std::string InputPath(const ScratchFolder& folder) const {
    return GetParam().xml == nullptr ? folder.File("missing.xml") : folder.Xml(GetParam().xml);
  }
};

TEST_P(FailedConversion, LeavesAnExistingOutputAsItWas) {
  ScratchFolder folder;
  const std::string input = InputPath(folder);
  const std::string output = folder.File("out.json");
  const std::string old_bytes = "{\"previous\": true}\n";
  WriteBytes(output, old_bytes);
  // The rows fail at different stages, from loading the file to turning the finished document into
  // text, and the old output has to survive each of them.
  ExpectConversionFailure(input, output, GetParam().type, GetParam().message);
  EXPECT_EQ(ReadBytes(output), old_bytes);
  std::set<std::string> expected_names = {"out.json"};
  // The written input lies in the same folder as the output, so it belongs to the expected names
  // unless the row has no XML.
  if (GetParam().xml != nullptr) expected_names.insert("input.xml");
  EXPECT_EQ(NamesIn(folder.Path()), expected_names);
}

// The same rows without an earlier output: a failure must not leave an empty or partial file where
// there was none.
TEST_P(FailedConversion, CreatesNoOutput) {
  ScratchFolder folder;
  const std::string output = folder.File("out.json");
  ExpectConversionFailure(InputPath(folder), output, GetParam().type, GetParam().message);
  EXPECT_FALSE(fs::exists(output));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedConversion,
    ::testing::Values(
        FailureCase{"MissingInputFile", nullptr, typeid(std::runtime_error),
                    "Failed to load xml file: File was not found"},
        FailureCase{"MalformedXml", "<Annotation><User></Annotation>", typeid(std::runtime_error),
                    "Failed to load xml file: Start-end tags mismatch"},
        FailureCase{"NoUser", "<Annotation><ImageInformation/></Annotation>",
                    typeid(std::runtime_error), "Invalid xml format"},
        FailureCase{"LabelNotInTheList",
                    R"(<Annotation><User/><LabelList><Label LabelType="A"/></LabelList>)"
                    R"(<Polygon Label="a"><Point>0,0</Point></Polygon></Annotation>)",
                    typeid(std::out_of_range), "invalid map<K, T> key"},
        FailureCase{"RectangleWithTooFewNumbers",
                    R"(<Annotation><User/><LabelList><Label LabelType="A"/></LabelList>)"
                    R"(<Rectangle Index="3" Label="A"><Point>0,0</Point><Point>1,1</Point>)"
                    R"(</Rectangle></Annotation>)",
                    typeid(std::invalid_argument),
                    "Rectangle with Index 3 has 4 coordinates; at least 6 are needed"},
        FailureCase{"CircleWithoutPoint",
                    R"(<Annotation><User/><LabelList><Label LabelType="A"/></LabelList>)"
                    R"(<Circle Index="5" Label="A"><Center>1,1</Center></Circle></Annotation>)",
                    typeid(std::invalid_argument),
                    "Circle with Index 5 has 0 coordinates; at least 1 are needed"},
        FailureCase{"CircleCentreWithOneNumber",
                    R"(<Annotation><User/><LabelList><Label LabelType="A"/></LabelList>)"
                    R"(<Circle Index="6" Label="A"><Center>1</Center><Point>0,1</Point></Circle>)"
                    R"(</Annotation>)",
                    typeid(std::invalid_argument),
                    "Circle with Index 6 has a center of 1 coordinates; at least 2 are needed"},
        FailureCase{"PolygonWithOneNumber",
                    R"(<Annotation><User/><LabelList><Label LabelType="A"/></LabelList>)"
                    R"(<Polygon Index="8" Label="A"><Point>4</Point></Polygon></Annotation>)",
                    typeid(std::invalid_argument),
                    "Polygon with Index 8 has 1 coordinates; at least 2 are needed"},
        FailureCase{"InvalidUtf8InAValue",
                    "<Annotation><User/><ImageInformation><FileName>a\xFF"
                    "b.png</FileName></ImageInformation></Annotation>",
                    typeid(nlohmann::json::type_error),
                    "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(GenerateCOCOJson, OutputInAMissingFolderFails) {
  ScratchFolder folder;
  const std::string output = folder.File("missing/out.json");
  ExpectConversionFailure(folder.Xml("<Annotation><User/></Annotation>"), output,
                          typeid(std::runtime_error),
                          "Failed to write COCO file: " + output + ": No such file or directory");
  // The missing folder is not created on the way.
  EXPECT_EQ(NamesIn(folder.Path()), std::set<std::string>{"input.xml"});
}

TEST(ClockTexts, YearIsDecimalDigitsWithoutLeadingZero) {
  // regex_match has to cover the whole text, so blanks or a sign would fail; the pattern asks for
  // at least four digits.
  EXPECT_TRUE(std::regex_match(GetCurrentYear(), std::regex("[1-9][0-9]{3,}"))) << GetCurrentYear();
}

TEST(ClockTexts, DateIsYearSlashMonthSlashDay) {
  const std::string date = GetCurrentDateFormatted();
  // Ends the test on a wrong length; the pattern then demands zero-padded months 01 to 12 and days
  // 01 to 31.
  ASSERT_EQ(date.size(), 10u) << date;
  EXPECT_TRUE(
      std::regex_match(date, std::regex("[0-9]{4}/(0[1-9]|1[0-2])/(0[1-9]|[12][0-9]|3[01])")))
      << date;
}

TEST(ClockTexts, YearAndDateAgree) {
  // The year is read between two readings of the date. If these agree, all three fall on the same
  // day and can be compared; if not, the attempt is repeated.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string date = GetCurrentDateFormatted();
    const std::string year = GetCurrentYear();
    if (date != GetCurrentDateFormatted()) continue;  // midnight passed meanwhile
    EXPECT_EQ(date.substr(0, 4), year);
    return;
  }
  FAIL() << "the date kept changing";
}

// TZ as it was before the test, put back when it ends.
class SavedTimeZone {
 public:
  // A std::string must not be built from the null pointer that getenv returns for an unset
  // variable, hence the check before the copy.
  SavedTimeZone() : had_zone_(std::getenv("TZ") != nullptr) {
    if (had_zone_) zone_ = std::getenv("TZ");
  }
  // Runs also when an assertion ends the test early. The tzset call makes the C library take up
  // the restored zone for later tests.
  ~SavedTimeZone() {
    if (had_zone_) {
      ::setenv("TZ", zone_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Tells an unset TZ from an empty one: unset means the system's local zone, while empty means
  // UTC, so the two must be restored differently.
  bool had_zone_;
  // A copy, because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  std::string zone_;
};

// Today's date in a zone `offset_hours` east of UTC.
std::string DateInZone(int offset_hours) {
  // Shifts the instant and then breaks it down as UTC, which gives the zone's date without
  // consulting TZ: +14 adds 50400 seconds, -12 takes off 43200. The expected value thus does not
  // depend on the zone handling under test.
  const std::time_t shifted = std::time(nullptr) + offset_hours * 3600;
  std::tm in_zone{};
  ::gmtime_r(&shifted, &in_zone);
  // Ten characters for YYYY/MM/DD and the terminating zero.
  char date[11];
  std::strftime(date, sizeof date, "%Y/%m/%d", &in_zone);
  return date;
}

// UTC+14 and UTC-12 are 26 hours apart, so their dates always differ.
const std::vector<std::pair<const char*, int>> kFarApartZones = {{"AAA-14", 14}, {"BBB+12", -12}};

// The texts follow the local zone, not UTC.
TEST(ClockTexts, FollowTheLocalTimeZone) {
  // Must be a named object created before the first setenv: a temporary would restore the zone at
  // once, and a later one would save the changed value.
  const SavedTimeZone saved;
  std::vector<std::string> dates;
  // The sign in a POSIX TZ value counts hours west of UTC, so AAA-14 lies 14 hours east and is
  // paired with +14.
  for (const auto& [zone, offset_hours] : kFarApartZones) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    const std::string date = GetCurrentDateFormatted();
    EXPECT_EQ(date, DateInZone(offset_hours)) << zone;
    EXPECT_EQ(GetCurrentYear(), date.substr(0, 4)) << zone;
    dates.push_back(date);
  }
  // Texts that ignored the zone would give the same date twice.
  EXPECT_NE(dates[0], dates[1]);
}

// A zone set in the environment counts from the next reading of the clock
// on, without a tzset call of the program's own.
TEST(ClockTexts, FollowAZoneSetSinceTheLastReading) {
  const SavedTimeZone saved;
  // The second round matters most: the clock has by then been read under the first zone, so a zone
  // remembered from that reading would give the wrong date.
  for (const auto& [zone, offset_hours] : kFarApartZones) {
    ::setenv("TZ", zone, 1);
    const std::string date = GetCurrentDateFormatted();
    EXPECT_EQ(date, DateInZone(offset_hours)) << zone;
    EXPECT_EQ(GetCurrentYear(), date.substr(0, 4)) << zone;
  }
}

}  // namespace
