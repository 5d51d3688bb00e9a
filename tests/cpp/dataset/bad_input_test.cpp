/*
 * Checks what a data set build does with input it must refuse, and with options out of bounds. A
 * table pairs each faulty file with the exact reason expected; a fixture puts that file between
 * two good ones, and three tests run on each row: the build stops and leaves the old output alone,
 * or skips the file and goes on, and prints nothing either way when skipping. Single tests add
 * what the table cannot hold: line and column of broken XML, a FIFO, the choice among several bad
 * files, and pinned categories. A second, smaller table covers option limits, which are refused
 * before files are read.
 */
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "dataset_test_files.h"
#include "test_support.h"

namespace {

using nlohmann::ordered_json;
using quorin::testing::AnnotationXml;
using quorin::testing::BuildJson;
using quorin::testing::FixedDateOptions;
using quorin::testing::ReadBytes;
using quorin::testing::ScratchFolder;
using quorin::testing::StreamCapture;
using quorin::testing::Triangle;

// The label list names "A" and the image size is left at its default, so the shape handed in is
// the one thing in the file that can be at fault.
std::string WithShape(const std::string& shape) { return AnnotationXml("bad.png", "A", shape); }

// A triangle whose second point's x is `token`.
std::string JunkPolygon(const std::string& token) {
  // Three points are given so that the count is in order and the token itself is what gets
  // refused. With "2abc" the coordinates are 0,0, then 2abc,0, then 4,3. The token must hold no
  // comma, or it would be split into two and change the number of coordinates.
  return "<Polygon Index=\"1\" Label=\"A\"><Point>0,0</Point><Point>" + token +
         ",0</Point><Point>4,3</Point></Polygon>";
}

// One row of the table. The rows are turned into test names below, so a new row needs a name of
// its own.
struct BadInputCase {
  // Becomes the last part of the test's name, where googletest takes letters, digits and
  // underscores but no blanks or dashes.
  const char* name;
  std::string xml;  // empty: the file does not exist
  // The whole reason, compared for equality, without the path of the file.
  const char* reason;
};

// A reason about a shape starts with its kind and its Index. A shape without an Index is counted
// among its own kind instead: the second FreehandContour of a file is "FreehandContour number 2".
// Then comes the part at fault where there is one ("points", "centre", "axis points") and last the
// fault, quoting the token. Faults of the file as a whole, such as a missing Width, name no shape.
const BadInputCase kBadInputs[] = {
    {"MissingFile", "", "does not load: File was not found"},
    {"NoUserSection",
     "<Annotation><ImageInformation><Width>1</Width><Height>1</Height></ImageInformation>"
     "</Annotation>",
     "has no User section"},
    {"WidthNotANumber", AnnotationXml("bad.png", "A", "", "abc"),
     "Width \"abc\" is not a whole number"},
    {"HeightWithAFraction", AnnotationXml("bad.png", "A", "", "640", "51.5"),
     "Height \"51.5\" is not a whole number"},
    {"NegativeWidth", AnnotationXml("bad.png", "A", "", "-640"),
     "Width \"-640\" is not a whole number"},
    {"NoWidth", AnnotationXml("bad.png", "A", "", ""), "has no Width"},
    {"PolygonOfTwoPoints",
     WithShape(R"(<Polygon Index="7" Label="A"><Point>0,0</Point><Point>1,1</Point></Polygon>)"),
     "Polygon Index=\"7\": fewer than three points"},
    {"ContourOfTwoPointsWithoutIndex",
     WithShape(
         R"(<FreehandContour Index="1" Label="A"><Points><Point>0,0</Point><Point>1,1</Point>)"
         R"(<Point>2,0</Point></Points></FreehandContour>)"
         R"(<FreehandContour Label="A"><Points><Point>0,0</Point><Point>1,1</Point>)"
         R"(</Points></FreehandContour>)"),
     "FreehandContour number 2: fewer than three points"},
    {"RectangleOfTwoCorners",
     WithShape(
         R"(<Rectangle Index="1" Label="A"><Point>0,0</Point><Point>1,1</Point></Rectangle>)"),
     "Rectangle Index=\"1\": fewer than three corners"},
    {"CircleWithoutCentre", WithShape(R"(<Circle Index="1" Label="A"><Point>0,0</Point></Circle>)"),
     "Circle Index=\"1\": the centre is not one point"},
    {"CircleWithoutPoint",
     WithShape(R"(<Circle Index="1" Label="A"><Center>5,5</Center></Circle>)"),
     "Circle Index=\"1\": no point on the circle"},
    {"EllipseHeightPointOfTwoPoints",
     WithShape(
         R"(<Ellipse Index="2" Label="A"><Center>5,5</Center><HeightPoint>5,0,5,1</HeightPoint>)"
         R"(<AxisPoints><Point>0,5</Point><Point>10,5</Point></AxisPoints></Ellipse>)"),
     "Ellipse Index=\"2\": the height point is not one point"},
    {"EllipseAxisNotANumber",
     WithShape(R"(<Ellipse Index="3" Label="A"><Center>5,5</Center><HeightPoint>5,0</HeightPoint>)"
               R"(<AxisPoints><Point>0,x</Point></AxisPoints></Ellipse>)"),
     "Ellipse Index=\"3\": axis points: \"x\" is not a number"},
    {"CoordinateNotANumber",
     WithShape(R"(<Polygon Index="1" Label="A"><Point>0,0</Point><Point>x,0</Point>)"
               R"(<Point>4,3</Point></Polygon>)"),
     "Polygon Index=\"1\": points: \"x\" is not a number"},
    {"EmptyPointBetweenPoints",
     WithShape(R"(<Polygon Index="1" Label="A"><Point>0,0</Point><Point/><Point>4,3</Point>)"
               R"(<Point>1,1</Point></Polygon>)"),
     "Polygon Index=\"1\": points: \"\" is not a number"},
    {"CoordinateOutOfRange",
     WithShape(R"(<Polygon Index="1" Label="A"><Point>0,0</Point><Point>1e999,0</Point>)"
               R"(<Point>4,3</Point></Polygon>)"),
     "Polygon Index=\"1\": points: \"1e999\" is out of range"},
    {"CoordinateNotFinite",
     WithShape(R"(<Polygon Index="1" Label="A"><Point>0,0</Point><Point>nan,0</Point>)"
               R"(<Point>4,3</Point></Polygon>)"),
     "Polygon Index=\"1\": points: \"nan\" is not a finite number"},
    // A token is a number only when all of it is.
    {"TwoNumbersInOneToken", WithShape(JunkPolygon("10 20")),
     "Polygon Index=\"1\": points: \"10 20\" is not a number"},
    {"NumberWithTrailingText", WithShape(JunkPolygon("2abc")),
     "Polygon Index=\"1\": points: \"2abc\" is not a number"},
    {"TwoDecimalPoints", WithShape(JunkPolygon("1.5.3")),
     "Polygon Index=\"1\": points: \"1.5.3\" is not a number"},
    {"OtherSeparator", WithShape(JunkPolygon("5;6")),
     "Polygon Index=\"1\": points: \"5;6\" is not a number"},
    {"Hexadecimal", WithShape(JunkPolygon("0x10")),
     "Polygon Index=\"1\": points: \"0x10\" is not a number"},
    // Finite coordinates whose outline, box or area are not.
    {"CircleOutlineNotFinite",
     WithShape(R"(<Circle Index="4" Label="A"><Center>-1e308,0</Center><Point>1e308,0</Point>)"
               R"(</Circle>)"),
     "Circle Index=\"4\": the outline is not finite"},
    {"PolygonBoxNotFinite",
     WithShape(R"(<Polygon Index="5" Label="A"><Point>-1e308,0</Point><Point>1e308,0</Point>)"
               R"(<Point>0,1</Point></Polygon>)"),
     "Polygon Index=\"5\": the box is not finite"},
    {"PolygonAreaNotFinite",
     WithShape(R"(<Polygon Index="6" Label="A"><Point>0,0</Point><Point>1e200,0</Point>)"
               R"(<Point>0,1e200</Point></Polygon>)"),
     "Polygon Index=\"6\": the area is not finite"},
    {"OddNumberOfCoordinates",
     WithShape(R"(<Polygon Index="1" Label="A"><Point>0,0</Point><Point>4,0</Point>)"
               R"(<Point>4</Point></Polygon>)"),
     "Polygon Index=\"1\": points: an odd number of coordinates"},
    {"CentreNotANumber",
     WithShape(R"(<Circle Index="3" Label="A"><Center>a,5</Center><Point>0,0</Point></Circle>)"),
     "Circle Index=\"3\": centre: \"a\" is not a number"},
    // An outline that would have gone in, had its numbers been readable.
    {"EllipseOutlineNotANumber",
     WithShape(R"(<Ellipse Index="2" Label="A"><Points><Point>0,0</Point><Point>q,1</Point>)"
               R"(<Point>2,0</Point></Points></Ellipse>)"),
     "Ellipse Index=\"2\": points: \"q\" is not a number"},
    {"ShapeWithoutLabel",
     WithShape(
         R"(<Polygon Index="1"><Point>0,0</Point><Point>4,0</Point><Point>4,3</Point></Polygon>)"),
     "Polygon Index=\"1\": no label"},
    {"TextNotUtf8",
     WithShape("<Polygon Index=\"1\" Label=\"A\" Description=\"\xff\"><Point>0,0</Point>"
               "<Point>4,0</Point><Point>4,3</Point></Polygon>"),
     "Polygon Index=\"1\": text is not valid UTF-8"},
    {"FileNameNotUtf8", AnnotationXml("bad\xc3(.png", "A", Triangle("A")),
     "FileName is not valid UTF-8"},
    {"MaskIndexNotUtf8", WithShape("<Mask Index=\"\xff\">" + Triangle("A") + "</Mask>"),
     "Polygon Index=\"1\": mask index is not valid UTF-8"},
    // Every label list is read before any shape, wherever it stands.
    {"LabelTypeNotUtf8AfterABadShape",
     WithShape(JunkPolygon("x") + "<LabelList><Label LabelType=\"\xff\"/></LabelList>"),
     "a LabelType is not valid UTF-8"},
    // The kinds are read in the order Rectangle, Circle, Ellipse, Polygon,
    // FreehandContour, each in document order.
    {"RectangleBeforeAnEarlierPolygon",
     WithShape(JunkPolygon("x") +
               R"(<Rectangle Index="2" Label="A"><Point>0,0</Point></Rectangle>)"),
     "Rectangle Index=\"2\": fewer than three corners"},
};

// The files differ for each row but their places do not: the bad one stands second, so the tests
// can see both that the file before it is kept and that the build goes on to the one after it.
class BadInput : public ::testing::TestWithParam<BadInputCase> {
 protected:
  // A good file, the bad one, another good file.
  std::vector<std::string> Files() {
    // File gives a path without creating anything, which is all the row MissingFile needs: its
    // path is passed to the build and nothing stands there.
    const std::string bad = folder_.File("2-bad.xml");
    if (!GetParam().xml.empty()) folder_.Write("2-bad.xml", GetParam().xml);
    // The order of this list is the input order, so files[1] is the bad file in every test of the
    // fixture.
    return {folder_.Write("1-good.xml", AnnotationXml("first.png", "A", Triangle("A"))), bad,
            folder_.Write("3-good.xml", AnnotationXml("third.png", "A", Triangle("A")))};
  }

  ScratchFolder folder_;
};

TEST_P(BadInput, StopsTheBuildNamingFileAndReason) {
  const std::vector<std::string> files = Files();
  // The output exists beforehand, so that the last check can tell an untouched file from one that
  // was emptied or replaced before the build stopped.
  const std::string output = folder_.Write("out.json", "old contents");
  try {
    WriteCocoDataset(files, output, FixedDateOptions());
    // Reached when nothing was thrown. FAIL records the failure and returns from the test, so the
    // check after the handler is not run in that case.
    FAIL() << "the build did not stop";
  } catch (const CocoDatasetInputError& error) {
    EXPECT_EQ(error.path(), files[1]);
    EXPECT_EQ(error.reason(), GetParam().reason);
    // Without a known line and column the text is the path, a colon and the reason; BadInputPlace
    // below covers the form with a position.
    EXPECT_EQ(std::string(error.what()), files[1] + ": " + GetParam().reason);
  }
  // The good first file may have been converted by the time the second is refused, yet none of its
  // text may show in the output.
  EXPECT_EQ(ReadBytes(output), "old contents");
}

TEST_P(BadInput, IsLeftOutAndListedWithSkipBad) {
  const std::vector<std::string> files = Files();
  CocoDatasetOptions options = FixedDateOptions();
  options.skip_bad = true;
  CocoDatasetReport report;
  const ordered_json dataset = BuildJson(files, options, report);
  // An assertion that ends the test, because the next lines index the first entry.
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_EQ(report.skipped[0].path, files[1]);
  EXPECT_EQ(report.skipped[0].reason, GetParam().reason);
  // The count of files includes the skipped one, while images and annotations count what went into
  // the data set: 3 files in, 2 images and 2 annotations out.
  EXPECT_EQ(report.files, 3u);
  EXPECT_EQ(report.images, 2u);
  EXPECT_EQ(report.annotations, 2u);
  // Ids are given to the files that are kept, without a gap: third.png is the third input but gets
  // id 2, not 3.
  EXPECT_EQ(dataset["images"].dump(),
            R"([{"id":1,"file_name":"first.png","width":640,"height":480,)"
            R"("date_captured":"2026-01-02 03:04:05"},)"
            R"({"id":2,"file_name":"third.png","width":640,"height":480,)"
            R"("date_captured":"2026-01-02 03:04:05"}])");
  // The second annotation comes from the third file and must point to that image's final id.
  EXPECT_EQ(dataset["annotations"][1]["image_id"], 2);
}

// A file that is not well-formed XML is placed by line and column, in the
// error's text as an editor shows them, and in the skipped file's entry.
TEST(BadInputPlace, NamesTheLineAndColumnOfAFileThatIsNotWellFormed) {
  ScratchFolder folder;
  // The end tag on the third line lacks its last letter. The mismatch is placed at the tag's name,
  // after the two characters that open it, hence column 3 when counting from 1.
  const std::string bad = folder.Write("bad.xml", "<Annotation>\n  <User/>\n</Annotatio>");
  try {
    WriteCocoDataset({bad}, folder.File("out.json"), FixedDateOptions());
    FAIL() << "the build did not stop";
  } catch (const CocoDatasetInputError& error) {
    // A file that was read but is not well formed gives the parser's words alone; the prefix "does
    // not load: " belongs to files that could not be read, as in the row MissingFile.
    EXPECT_EQ(error.reason(), "Start-end tags mismatch");
    EXPECT_EQ(error.line(), 3u);
    EXPECT_EQ(error.column(), 3u);
    // The position goes between path and reason, in the form path:line:column, and stays out of
    // reason() itself.
    EXPECT_EQ(std::string(error.what()), bad + ":3:3: Start-end tags mismatch");
  }
  CocoDatasetOptions options = FixedDateOptions();
  options.skip_bad = true;
  CocoDatasetReport report;
  // The returned text is dropped, since this half of the test looks at the report alone: the same
  // reason, line and column must arrive there when the file is skipped.
  BuildCocoDatasetText({bad}, options, report);
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_EQ(report.skipped[0].reason, "Start-end tags mismatch");
  EXPECT_EQ(report.skipped[0].line, 3u);
  EXPECT_EQ(report.skipped[0].column, 3u);
}

// The number reading of the data set never writes to the console.
TEST_P(BadInput, PrintsNothing) {
  const std::vector<std::string> files = Files();
  CocoDatasetOptions options = FixedDateOptions();
  options.skip_bad = true;
  CocoDatasetReport report;
  // Both streams are captured before the build starts. LoadXml prints each path and ParsePoints
  // reports unreadable tokens on standard error, so a build that went through either of them for
  // these files would show up here.
  StreamCapture out(std::cout);
  StreamCapture err(std::cerr);
  BuildCocoDatasetText(files, options, report);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.Text(), "");
}

// Runs every TEST_P of the fixture once for each row. The row's name ends the test's name, as in
// Rows/BadInput.PrintsNothing/NoWidth, which allows one case to be run by a filter.
INSTANTIATE_TEST_SUITE_P(Rows, BadInput, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInputCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(BadInputKinds, FifoIsBadInputAndDoesNotBlock) {
  ScratchFolder folder;
  const std::string fifo = folder.File("fifo.xml");
  // Opening a FIFO for reading normally waits until someone opens it for writing, and here nobody
  // does: a build that simply opened it would hang. The owner may read and write it, so the
  // refusal does not come from its permissions.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string good = folder.Write("good.xml", AnnotationXml("good.png", "A", Triangle("A")));
  CocoDatasetOptions options = FixedDateOptions();
  options.skip_bad = true;
  CocoDatasetReport report;
  // The FIFO comes first, so the one image in the report shows that the build got past it.
  BuildCocoDatasetText({fifo, good}, options, report);
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_EQ(report.skipped[0].path, fifo);
  EXPECT_EQ(report.skipped[0].reason, "does not load: Error reading from file/stream");
  EXPECT_EQ(report.images, 1u);
}

TEST(BadInputOrder, StopsAtTheFirstBadFileInInputOrder) {
  ScratchFolder folder;
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    // Starting at 100 keeps the names at three digits, f100 to f139.
    const std::string name = "f" + std::to_string(100 + i) + ".xml";
    // Files 17 and 18 are neighbours, so with several workers 18 may well be found bad before 17;
    // 33 lies further on, to catch a build that names the last one.
    const bool bad = i == 17 || i == 18 || i == 33;
    files.push_back(folder.Write(name, bad ? "<broken" : AnnotationXml(name, "A", Triangle("A"))));
  }
  // One worker meets the files in order anyway; 4 and 8 show that the file named does not depend
  // on which worker finishes first.
  for (unsigned workers : {1u, 4u, 8u}) {
    CocoDatasetOptions options = FixedDateOptions();
    options.workers = workers;
    CocoDatasetReport report;
    try {
      BuildCocoDatasetText(files, options, report);
      FAIL() << "the build did not stop";
    } catch (const CocoDatasetInputError& error) {
      EXPECT_EQ(error.path(), files[17]) << workers << " workers";
    }
  }
}

TEST(PinnedCategories, ShapeWithAnotherLabelIsBadInput) {
  ScratchFolder folder;
  // The file lists both labels but its triangle uses A, and A is not among the pinned names. The
  // refusal is about the shape: a label that is merely listed may be missing from the pinned
  // names, as PinnedNamesInTheirOrder in the build tests shows.
  const std::string file = folder.Write("a.xml", AnnotationXml("a.png", "A,B", Triangle("A")));
  CocoDatasetOptions options = FixedDateOptions();
  options.pin_categories = true;
  options.categories = {"B"};
  CocoDatasetReport report;
  try {
    BuildCocoDatasetText({file}, options, report);
    FAIL() << "the build did not stop";
  } catch (const CocoDatasetInputError& error) {
    EXPECT_EQ(error.reason(), "Polygon Index=\"1\": label \"A\" is not among the categories");
  }
}

TEST(PinnedCategories, NamesMustBeUniqueAndNotEmpty) {
  CocoDatasetOptions options = FixedDateOptions();
  options.pin_categories = true;
  CocoDatasetReport report;
  // The repeated name is not next to its first use, so comparing neighbours would not find it.
  options.categories = {"A", "B", "A"};
  // The inner handler checks the message and throws on, so that EXPECT_THROW can check the type.
  // Without the rethrow the expectation would fail, as no exception would reach it.
  EXPECT_THROW(
      {
        try {
          // No files are given, so the exception can come from the options alone.
          BuildCocoDatasetText({}, options, report);
        } catch (const std::invalid_argument& error) {
          EXPECT_STREQ(error.what(), "the category \"A\" is named twice");
          throw;
        }
      },
      std::invalid_argument);
  options.categories = {"A", ""};
  EXPECT_THROW(
      {
        try {
          BuildCocoDatasetText({}, options, report);
        } catch (const std::invalid_argument& error) {
          EXPECT_STREQ(error.what(), "a category name is empty");
          throw;
        }
      },
      std::invalid_argument);
}

}  // namespace

namespace {

// One limit: a change that breaks it, and the exact message expected.
struct OptionBound {
  const char* name;
  // A plain function pointer, so the lambdas in the table below must capture nothing.
  void (*set)(CocoDatasetOptions&);
  const char* message;
};

class OptionBounds : public ::testing::TestWithParam<OptionBound> {};

TEST_P(OptionBounds, AreRefusedBeforeAnyFileIsRead) {
  CocoDatasetOptions options = FixedDateOptions();
  GetParam().set(options);
  CocoDatasetReport report;
  try {
    // The file does not exist. Had the build tried to read it first, the error would be about the
    // file, not about the option.
    BuildCocoDatasetText({"no such file.xml"}, options, report);
    FAIL() << "the build went on";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), GetParam().message);
  }
}

// Each value is one past its limit: 1025 workers where 1024 are allowed, an indent of 17 where 16
// is.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionBounds,
    ::testing::Values(OptionBound{"Workers", [](CocoDatasetOptions& o) { o.workers = 1025; },
                                  "workers must be at most 1024"},
                      OptionBound{"Indent", [](CocoDatasetOptions& o) { o.indent = 17; },
                                  "indent must be at most 16"}),
    [](const ::testing::TestParamInfo<OptionBound>& info) { return info.param.name; });

}  // namespace
