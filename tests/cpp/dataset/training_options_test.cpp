// The builder's options for training sets: image placements, label maps,
// unknown labels, geometry checks, image checks and split outputs.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataset_test_files.h"

namespace {

using nlohmann::ordered_json;
using quorin::testing::AnnotationXml;
using quorin::testing::BuildJson;
using quorin::testing::FixedDateOptions;
using quorin::testing::ReadBytes;
using quorin::testing::ScratchFolder;
using quorin::testing::Triangle;

// Small annotation files are written to a scratch folder, one or two options are changed on a
// fixed-date default, and the resulting JSON, report or exception is compared with exact values.
// Builds in memory go through BuildJson, or BuildCocoDatasetText where an exception is expected;
// the tests of output files call WriteCocoDataset or WriteCocoDatasetSplits. The report is the
// second result beside the JSON: skipped files, dropped labels, warnings and counts per split are
// read from it after the build. Placements are matched to input files by position, so both lists
// are built in the same order.
TEST(ImageBaseName, IsTheLastComponentWithEitherSeparator) {
  // Both separators count on every platform, even mixed in one path. A path that ends in a
  // separator or in a dot component has no image name, so "ds/", "a/.." and "." give an empty
  // string just as empty input does.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"slice.png", "slice.png"},
      {"ds/p1/slice.png", "slice.png"},
      {R"(C:\Data\CT\slice.png)", "slice.png"},
      {R"(\\server\share/scan.dcm)", "scan.dcm"},
      {"ds/", ""},
      {"", ""},
      {"a/..", ""},
      {".", ""}};
  for (const auto& [text, name] : cases) EXPECT_EQ(ImageBaseName(text), name) << text;
}

// The placement's second field is put before the base name of the image: C:\CT\a.png with "p1/s1"
// becomes p1/s1/a.png, and with an empty field the base name stands alone. The annotation file's
// name comes from the placement, not from where the file lies on disk.
TEST(Placements, NameTheImageAndTheAnnotationFileBelowTheRoot) {
  ScratchFolder folder;
  const std::string a = folder.Write("a.xml", AnnotationXml(R"(C:\CT\a.png)", "A", ""));
  const std::string b = folder.Write("b.xml", AnnotationXml("b.png", "A", ""));
  CocoDatasetOptions options = FixedDateOptions();
  // An annotation file's name that is not UTF-8 is shown with the byte escaped.
  // The first in a group (of a split build), the second in none.
  options.placements = {{folder.Path(), "p1/s1", "p1/s1/a.xml", 0, "p1", ""},
                        {folder.Path(), "", "caf\xe9.xml", 0, "", ""}};
  CocoDatasetReport report;
  const ordered_json images = BuildJson({a, b}, options, report)["images"];
  EXPECT_EQ(images[0]["file_name"], "p1/s1/a.png");
  EXPECT_EQ(images[0]["annotation_file"], "p1/s1/a.xml");
  EXPECT_EQ(images[0]["group"], "p1");
  EXPECT_EQ(images[1]["file_name"], "b.png");
  EXPECT_EQ(images[1]["annotation_file"], "caf\\xe9.xml");
  // ordered_json keeps insertion order, so this pins the order of the members as well as their
  // presence. An empty group leaves the "group" member out instead of writing an empty string.
  std::vector<std::string> keys;
  for (const auto& [key, value] : images[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "file_name", "annotation_file", "width", "height",
                                            "date_captured"}));
}

// Repeats are judged by the final image name. The second file says other/x.png, but with no folder
// in its placement both names reduce to x.png and collide.
TEST(Placements, ARepeatedImageMakesTheLaterFileBadInputNamingTheFirst) {
  ScratchFolder folder;
  const std::string a = folder.Write("a.xml", AnnotationXml("x.png", "A", ""));
  const std::string b = folder.Write("b.xml", AnnotationXml("other/x.png", "A", ""));
  CocoDatasetOptions options = FixedDateOptions();
  options.placements = {{"", "", "a.xml", 0, "", ""}, {"", "", "b.xml", 0, "", ""}};
  CocoDatasetReport report;
  try {
    BuildJson({a, b}, options, report);
    FAIL() << "the repeated image was taken";
  } catch (const CocoDatasetInputError& error) {
    // The error carries the path of the later file, while its reason names the earlier one, so a
    // user can find both.
    EXPECT_EQ(error.path(), b);
    EXPECT_EQ(error.reason(), "its image \"x.png\" is that of " + a + " already");
  }
  // With skip_bad the same collision no longer throws: the first file stays in the set and only
  // the later one is reported as skipped.
  options.skip_bad = true;
  EXPECT_EQ(BuildJson({a, b}, options, report)["images"].size(), 1u);
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_EQ(report.skipped[0].path, b);
}

// Two placements for one file is a mistake of the caller, not of an input file, so it is
// std::invalid_argument and not CocoDatasetInputError.
TEST(Placements, MustBeOnePerFile) {
  ScratchFolder folder;
  const std::string a = folder.Write("a.xml", AnnotationXml("a.png", "A", ""));
  CocoDatasetOptions options = FixedDateOptions();
  options.placements = {{"", "", "a.xml", 0, "", ""}, {"", "", "b.xml", 0, "", ""}};
  CocoDatasetReport report;
  EXPECT_THROW(BuildCocoDatasetText({a}, options, report), std::invalid_argument);
}

// skip_bad is on for both halves. It turns a returned reason into a skipped file, but it does not
// swallow an exception that the check itself throws.
TEST(ImageCheck, AReasonMakesTheFileBadInputAndAnExceptionStopsTheBuild) {
  ScratchFolder folder;
  const std::string a = folder.Write("a.xml", AnnotationXml("a.png", "A", "", "64", "48"));
  const std::string b = folder.Write("b.xml", AnnotationXml("b.png", "A", "", "64", "48"));
  CocoDatasetOptions options = FixedDateOptions();
  options.skip_bad = true;
  // The first field is joined to the image name with exactly one slash, whether or not it ends in
  // one: "images" and "images/" give images/a.png and images/b.png. The file_name in the set
  // leaves this field out.
  options.placements = {{"images", "", "a.xml", 0, "", ""}, {"images/", "", "b.xml", 0, "", ""}};
  // A plain string can serve as the verdict: empty accepts the image, and other text is the reason
  // for refusing it. Width and height are those the annotation file states, here 64 and 48.
  options.check_image = [](const std::string& image, std::int64_t width, std::int64_t height) {
    if (image == "images/b.png") return std::string();
    return image + " is not " + std::to_string(width) + "x" + std::to_string(height);
  };
  CocoDatasetReport report;
  EXPECT_EQ(BuildJson({a, b}, options, report)["images"][0]["file_name"], "b.png");
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_EQ(report.skipped[0].reason, "images/a.png is not 64x48");

  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void, which gives no verdict.
  options.check_image = [](const std::string&, std::int64_t, std::int64_t) -> std::string {
    throw std::logic_error("no image library");
  };
  EXPECT_THROW(BuildCocoDatasetText({a, b}, options, report), std::logic_error);
}

TEST(ImageCheck, AVerdictNamesTheConvertedImageAddsMembersAndAreasInSquareMillimetres) {
  ScratchFolder folder;
  const std::string a = folder.Write("a.xml", AnnotationXml("a.dcm", "A", Triangle("A", "1")));
  const std::string b = folder.Write("b.xml", AnnotationXml("b.png", "A", Triangle("A", "2")));
  CocoDatasetOptions options = FixedDateOptions();
  options.placements = {{"", "", "a.xml", 0, "", ""}, {"", "", "b.xml", 0, "", ""}};
  options.check_image = [](const std::string& image, std::int64_t, std::int64_t) {
    ImageVerdict verdict;
    // A verdict left at its defaults accepts the image and changes nothing, so b.png keeps its
    // name and its annotation gets no area_mm2.
    if (image != "a.dcm") return verdict;
    verdict.file_name = "out/a.png";
    verdict.members = {{"source_file", std::string("a.dcm")},
                       {"pixel_spacing", std::vector<double>{0.5, 0.25}},
                       {"raw16_offset", std::int64_t{32768}},
                       {"rescale_intercept", -1024.0}};
    // One pixel of 0.5 by 0.25 mm covers 0.125 square millimetres. The triangle's area of 6 pixels
    // therefore becomes 0.75.
    verdict.pixel_area_mm2 = 0.125;
    return verdict;
  };
  // The callback runs once for the whole build, not once for each of the two images.
  int finished = 0;
  options.images_finished = [&finished] { ++finished; };
  CocoDatasetReport report;
  const ordered_json dataset = BuildJson({a, b}, options, report);
  EXPECT_EQ(finished, 1);
  const ordered_json& converted = dataset["images"][0];
  EXPECT_EQ(converted["file_name"], "out/a.png");
  EXPECT_EQ(converted["source_file"], "a.dcm");
  EXPECT_EQ(converted["pixel_spacing"], ordered_json::parse("[0.5, 0.25]"));
  EXPECT_EQ(converted["raw16_offset"], 32768);
  EXPECT_EQ(converted["rescale_intercept"], -1024.0);
  EXPECT_EQ(dataset["images"][1]["file_name"], "b.png");
  const ordered_json& spaced = dataset["annotations"][0];
  // Exact comparison works here because 0.125 is a power of two, so the multiplication does not
  // round.
  EXPECT_EQ(spaced["area_mm2"], spaced["area"].get<double>() * 0.125);
  std::vector<std::string> keys;
  for (const auto& [key, value] : spaced.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "image_id", "category_id", "segmentation", "bbox",
                                            "area", "area_mm2", "iscrowd", "attributes"}));
  EXPECT_FALSE(dataset["annotations"][1].contains("area_mm2"));

  // The images finished badly: nothing is written.
  options.images_finished = [] { throw std::runtime_error("a conversion failed"); };
  const std::string output = folder.Path() + "/coco.json";
  EXPECT_THROW(WriteCocoDataset({a, b}, output, options), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(output));
}

// A and B merge into "lesion", C is mapped to an empty name and so dropped, and D, which is not in
// the map, keeps its own name. Of four triangles three remain, and the drop is counted under the
// original label C.
TEST(LabelMap, MergesAndDropsLabelsAndCountsWhatItDropped) {
  ScratchFolder folder;
  const std::string a =
      folder.Write("a.xml", AnnotationXml("a.png", "A,B,C",
                                          Triangle("A", "1") + Triangle("B", "2") +
                                              Triangle("C", "3") + Triangle("D", "4")));
  CocoDatasetOptions options = FixedDateOptions();
  options.label_map = {{"A", "lesion"}, {"B", "lesion"}, {"C", ""}};
  CocoDatasetReport report;
  const ordered_json dataset = BuildJson({a}, options, report);
  EXPECT_EQ(dataset["categories"].size(), 2u);
  EXPECT_EQ(dataset["categories"][0]["name"], "lesion");
  EXPECT_EQ(dataset["categories"][1]["name"], "D");
  EXPECT_EQ(dataset["annotations"].size(), 3u);
  EXPECT_EQ(report.dropped, (std::map<std::string, std::size_t>{{"C", 1}}));
  EXPECT_EQ(report.per_category, (CategoryCounts{{"lesion", 2}, {"D", 1}}));
}

// With pinned categories a shape labelled B is bad input by default. With ignore_unknown the file
// is kept, and only that shape is left out and counted in dropped.
TEST(IgnoreUnknown, DropsShapesOutsideThePinnedCategories) {
  ScratchFolder folder;
  const std::string a =
      folder.Write("a.xml", AnnotationXml("a.png", "", Triangle("A", "1") + Triangle("B", "2")));
  CocoDatasetOptions options = FixedDateOptions();
  options.pin_categories = true;
  options.categories = {"A"};
  CocoDatasetReport report;
  EXPECT_THROW(BuildCocoDatasetText({a}, options, report), CocoDatasetInputError);
  options.ignore_unknown = true;
  EXPECT_EQ(BuildJson({a}, options, report)["annotations"].size(), 1u);
  EXPECT_EQ(report.dropped, (std::map<std::string, std::size_t>{{"B", 1}}));
}

// One row of the geometry table. The bbox is x, y, width, height in pixels; bbox and area are
// compared only when annotations is not 0. The name becomes part of the test's name, so it must be
// unique and made of letters and digits.
struct GeometryCase {
  const char* name;
  std::string shape;
  bool clip;
  std::string warning;  // empty: none
  std::size_t annotations;
  std::vector<double> bbox;
  double area;
};

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, IsCheckedWithAWarningNamingTheShape) {
  const GeometryCase& tried = GetParam();
  ScratchFolder folder;
  const std::string a = folder.Write("a.xml", AnnotationXml("a.png", "A", tried.shape, "64", "48"));
  CocoDatasetOptions options = FixedDateOptions();
  options.clip = tried.clip;
  CocoDatasetReport report;
  const ordered_json annotations = BuildJson({a}, options, report)["annotations"];
  // This has to stop the test on a mismatch, since the lines below index the first annotation.
  ASSERT_EQ(annotations.size(), tried.annotations);
  if (tried.warning.empty()) {
    EXPECT_TRUE(report.warnings.empty());
  } else {
    ASSERT_EQ(report.warnings.size(), 1u);
    EXPECT_EQ(report.warnings[0].path, a);
    EXPECT_EQ(report.warnings[0].message, tried.warning);
  }
  // A shape that was left out has no box or area to compare, and indexing an empty const array is
  // undefined.
  if (tried.annotations == 0) return;
  EXPECT_EQ(annotations[0]["bbox"].get<std::vector<double>>(), tried.bbox);
  EXPECT_EQ(annotations[0]["area"].get<double>(), tried.area);
}

// The edges cross at 20,20 and form two triangles of 100 pixels each. The signed shoelace sum over
// these points is 0, so the expected 200 shows that the area comes from the covered region.
const std::string kBowTie =
    R"(<Polygon Index="2" Label="A"><Point>10,10</Point><Point>30,30</Point>)"
    R"(<Point>30,10</Point><Point>10,30</Point></Polygon>)";
// Three corners are given and the fourth follows from them, hence an area of 20 x 10 = 200 and not
// that of a triangle. In the 64x48 image it reaches 6 pixels past the right edge and 2 past the
// bottom.
const std::string kPastTheRight =
    R"(<Rectangle Index="1" Label="A"><Point>50,40</Point><Point>70,40</Point>)"
    R"(<Point>70,50</Point></Rectangle>)";

// The rectangle past the edge runs twice: unclipped it keeps its full box with a warning, clipped
// it shrinks to 64 - 50 = 14 by 48 - 40 = 8, an area of 112. A shape with no area is left out even
// without clipping. Shapes left out still give their one warning.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Geometry,
    ::testing::Values(
        GeometryCase{"Inside", Triangle("A", "1"), false, "", 1, {0, 0, 4, 3}, 6},
        GeometryCase{"CrossingItself",
                     kBowTie,
                     false,
                     "Polygon Index=\"2\": crosses itself; its area is the area its mask covers",
                     1,
                     {10, 10, 20, 20},
                     200},
        GeometryCase{"OnOneLine",
                     R"(<Polygon Index="3" Label="A"><Point>0,0</Point><Point>1,1</Point>)"
                     R"(<Point>2,2</Point></Polygon>)",
                     false,
                     "Polygon Index=\"3\": has no area (its points lie on one line or coincide); "
                     "left out",
                     0,
                     {},
                     0},
        GeometryCase{"OutsideTheImage",
                     kPastTheRight,
                     false,
                     "Rectangle Index=\"1\": reaches more than one pixel outside the image",
                     1,
                     {50, 40, 20, 10},
                     200},
        GeometryCase{"ClippedToTheImage",
                     kPastTheRight,
                     true,
                     "Rectangle Index=\"1\": reaches more than one pixel outside the image; "
                     "clipped to it",
                     1,
                     {50, 40, 14, 8},
                     112},
        GeometryCase{"WhollyOutsideAndClipped",
                     R"(<Rectangle Index="1" Label="A"><Point>80,0</Point><Point>90,0</Point>)"
                     R"(<Point>90,10</Point></Rectangle>)",
                     true,
                     "Rectangle Index=\"1\": lies outside the image; left out",
                     0,
                     {},
                     0}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

// A coordinate as tiny as 1e-120 is refused as an error that names the polygon, not reported as a
// warning. The table's cases run under the suite name Shapes/Geometry, so this plain test can use
// Geometry without sharing their fixture.
TEST(Geometry, ACoordinateTheChecksCannotTakeIsBadInput) {
  ScratchFolder folder;
  const std::string a = folder.Write(
      "a.xml", AnnotationXml("a.png", "A",
                             R"(<Polygon Index="5" Label="A"><Point>0,0</Point><Point>1e-120,0)"
                             R"(</Point><Point>0,1</Point></Polygon>)"));
  CocoDatasetReport report;
  try {
    BuildCocoDatasetText({a}, FixedDateOptions(), report);
    FAIL() << "the coordinate was taken";
  } catch (const CocoDatasetInputError& error) {
    // rfind from position 0 is a prefix test; the rest of the reason is left open and is printed
    // if the prefix differs.
    EXPECT_EQ(error.reason().rfind("Polygon Index=\"5\": coordinate ", 0), 0u) << error.reason();
  }
}

// Files f0 and f2 go to train, f1 and f3 to val, while the labels run A, A, B, B, so each output
// holds both labels. Ids are given over all four files before the split: train has images 1 and 3,
// val has 2 and 4.
TEST(Splits, EachOutputIsACompleteSetWithTheIdsOfTheWholeSet) {
  ScratchFolder folder;
  std::vector<std::string> files;
  CocoDatasetOptions options = FixedDateOptions();
  for (int i = 0; i < 4; ++i) {
    const std::string name = "f" + std::to_string(i);
    files.push_back(folder.Write(name + ".xml", AnnotationXml(name + ".png", i < 2 ? "A" : "B",
                                                              Triangle(i < 2 ? "A" : "B", "1"))));
    // The fourth field is the index into the list of outputs, so 0 is train.json and 1 is
    // val.json.
    options.placements.push_back({"", "", name + ".xml", i % 2 == 0 ? 0u : 1u, ""});
  }
  const std::vector<std::string> outputs = {folder.File("train.json"), folder.File("val.json")};
  const CocoDatasetReport report = WriteCocoDatasetSplits(files, outputs, options);
  const ordered_json train = ordered_json::parse(ReadBytes(outputs[0]));
  const ordered_json val = ordered_json::parse(ReadBytes(outputs[1]));
  EXPECT_EQ(train["categories"], val["categories"]);
  EXPECT_EQ(train["categories"].size(), 2u);
  EXPECT_EQ(train["images"][1]["id"], 3);
  EXPECT_EQ(val["images"][0]["id"], 2);
  EXPECT_EQ(val["annotations"][1]["id"], 4);
  EXPECT_EQ(val["annotations"][1]["image_id"], 4);
  ASSERT_EQ(report.splits.size(), 2u);
  EXPECT_EQ(report.splits[1].images, 2u);
  EXPECT_EQ(report.splits[1].per_category, (CategoryCounts{{"A", 1}, {"B", 1}}));
  // The listing must match exactly, which also proves that no temporary file stays behind.
  EXPECT_EQ(folder.Listing(), (std::vector<std::string>{"f0.xml", "f1.xml", "f2.xml", "f3.xml",
                                                        "train.json", "val.json"}));
}

// The unclosed element belongs to the second output only, yet the first, whose one file is good,
// must not be replaced either. The outputs change together or not at all when an input is bad.
TEST(Splits, AFailedBuildLeavesEveryOutputAsItWas) {
  ScratchFolder folder;
  const std::string good = folder.Write("good.xml", AnnotationXml("good.png", "A", ""));
  const std::string bad = folder.Write("bad.xml", "<Annotation>");
  const std::string train = folder.Write("train.json", "old train");
  const std::string val = folder.Write("val.json", "old val");
  CocoDatasetOptions options = FixedDateOptions();
  options.placements = {{"", "", "good.xml", 0, "", ""}, {"", "", "bad.xml", 1, "", ""}};
  EXPECT_THROW(WriteCocoDatasetSplits({good, bad}, {train, val}, options), CocoDatasetInputError);
  EXPECT_EQ(ReadBytes(train), "old train");
  EXPECT_EQ(ReadBytes(val), "old val");
}

}  // namespace
