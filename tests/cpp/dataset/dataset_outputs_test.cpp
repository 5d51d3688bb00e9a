// Several output formats from one build: what WriteDataset refuses, and the
// trees it writes beside the COCO file.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "dataset_test_files.h"

namespace {

using quorin::testing::AnnotationXml;
using quorin::testing::FixedDateOptions;
using quorin::testing::ReadBytes;
using quorin::testing::ScratchFolder;
using quorin::testing::Triangle;

// The unpacked bytes of a gzip file, read by zlib's own reader.
std::string GunzippedFile(const std::string& path) {
  // A file that cannot be opened gives the same empty string as an empty one, so a caller must
  // check the size before it reads at an offset.
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return "";
  std::string bytes;
  char buffer[4096];
  // Signed because gzread returns -1 on an error and 0 at the end. Both stop the loop, so a
  // damaged file yields the bytes unpacked up to the damage.
  int got = 0;
  while ((got = gzread(file, buffer, sizeof buffer)) > 0) bytes.append(buffer, got);
  gzclose(file);
  return bytes;
}

// Copies the four bytes out, since a header offset in a string need not be aligned for a float.
// They are taken in the machine's own byte order, and nothing checks the range: `at` + 4 must not
// exceed the size.
float FloatAt(const std::string& bytes, std::size_t at) {
  float value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// One refused call. `placements` tells whether the options get a placement for the single input
// file, `message` must equal the whole exception text, and `what` only labels a failure.
struct Refused {
  const char* what;
  std::vector<std::string> formats;
  std::vector<std::string> split_names;
  bool placements;
  const char* message;
};

TEST(WriteDataset, RefusesOutputsThatCannotBeWritten) {
  ScratchFolder folder;
  // A complete annotation file, so that each refusal comes from the outputs or the options and not
  // from the input.
  const std::string a = folder.Write("a.xml", AnnotationXml("a.png", "A", Triangle("A")));
  const std::vector<Refused> cases = {
      {"no format", {}, {"train"}, true, "no output format is given"},
      {"unknown", {"voc"}, {"train"}, true, "there is no output format \"voc\""},
      {"twice", {"yolo", "yolo"}, {"train"}, true, "the output format \"yolo\" is named twice"},
      {"no placements", {"masks"}, {"train"}, false, "the output trees need a placement per file"},
      {"split name", {"yolo"}, {".."}, true, "\"..\" cannot name a split's folder"},
      {"split with a slash", {"masks"}, {"a/b"}, true, "\"a/b\" cannot name a split's folder"},
      {"no split name", {"yolo"}, {}, true, "there must be one split name per output"},
      {"a key of data.yaml",
       {"yolo"},
       {"names"},
       true,
       "a split named \"names\" would be a key of data.yaml"},
  };
  // A step to the parent, a leading slash, an empty part in the middle, a "." part, and a trailing
  // slash that leaves an empty last part. Only the exception's type is checked for these, not its
  // text.
  for (const char* tree_prefix : {"../up", "/abs", "a//b", "a/./b", "a/"}) {
    DatasetOutputs outputs;
    outputs.formats = {"yolo"};
    outputs.folder = folder.Path() + "/out";
    outputs.split_names = {"train"};
    CocoDatasetOptions options = FixedDateOptions();
    options.placements = {{folder.Path(), "", "a.xml", 0, "", tree_prefix}};
    EXPECT_THROW(WriteDataset({a}, outputs, options), std::invalid_argument) << tree_prefix;
  }
  for (const Refused& refused : cases) {
    DatasetOutputs outputs;
    outputs.formats = refused.formats;
    outputs.folder = folder.Path() + "/out";
    outputs.split_names = refused.split_names;
    CocoDatasetOptions options = FixedDateOptions();
    // Left empty for the "no placements" case alone. The others pass one placement for the one
    // file, so that they reach the refusal they are named after.
    if (refused.placements) options.placements = {{folder.Path(), "", "a.xml", 0, "", ""}};
    try {
      WriteDataset({a}, outputs, options);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << refused.what << ": not refused";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), refused.message) << refused.what;
    }
  }
}

TEST(WriteDataset, WritesEveryFormatFromOneReadAndNamesEachOutput) {
  ScratchFolder folder;
  // The labels are listed A, B but the shape of B comes first. The label file must therefore begin
  // with class 1 and then give class 0: lines follow the shapes, ids follow the categories.
  const std::string a = folder.Write(
      "a.xml", AnnotationXml("a.png", "A,B", Triangle("B") + Triangle("A", "2"), "8", "6"));
  DatasetOutputs outputs;
  outputs.formats = {"masks", "coco", "yolo"};
  outputs.coco_paths = {folder.Path() + "/coco.json"};
  outputs.folder = folder.Path() + "/set";
  outputs.split_names = {"train"};
  CocoDatasetOptions options = FixedDateOptions();
  // The last member is the folder prefix inside the trees: "p1" turns up between the split's
  // folder and the file name, as in labels/train/p1/a.txt.
  options.placements = {{folder.Path(), "", "a.xml", 0, "", "p1"}};
  const CocoDatasetReport report = WriteDataset({a}, outputs, options);
  // In the order of the formats' table, whatever the order asked.
  EXPECT_EQ(report.written, (std::vector<std::string>{
                                folder.Path() + "/coco.json", folder.Path() + "/set/images",
                                folder.Path() + "/set/labels", folder.Path() + "/set/data.yaml",
                                folder.Path() + "/set/masks"}));
  // Class ids from 0 in category order; the triangle's box is 4 x 3 of 8 x 6.
  EXPECT_EQ(ReadBytes(folder.Path() + "/set/labels/train/p1/a.txt"),
            "1 0.25 0.25 0.5 0.5\n0 0.25 0.25 0.5 0.5\n");
  // Each link pairs the source image with its place in the images tree. The test never creates
  // a.png, so the build has to manage without the image itself.
  ASSERT_EQ(report.image_links.size(), 1u);
  EXPECT_EQ(report.image_links[0].first, folder.Path() + "/a.png");
  EXPECT_EQ(report.image_links[0].second, folder.Path() + "/set/images/train/p1/a.png");
  const std::string mask = ReadBytes(folder.Path() + "/set/masks/train/p1/a.png");
  // A PNG file starts with one non-text byte, followed by the letters at positions 1 to 3.
  EXPECT_EQ(mask.substr(1, 3), "PNG");
  EXPECT_NE(ReadBytes(folder.Path() + "/set/data.yaml").find("names:\n  0: \"A\"\n  1: \"B\"\n"),
            std::string::npos);
}

// pixdim (x, y, z) and the sform's scale, from the image check's spacing
// ([row, column]) where it gives one.
TEST(WriteDataset, TheNiftiMaskHoldsThePixelSpacingThatTheImageEntryRecords) {
  ScratchFolder folder;
  const std::string a = folder.Write("a.xml", AnnotationXml("a.dcm", "A", Triangle("A"), "8", "6"));
  const std::string b = folder.Write("b.xml", AnnotationXml("b.png", "A", Triangle("A"), "8", "6"));
  DatasetOutputs outputs;
  outputs.formats = {"masks"};
  outputs.nifti_masks = true;
  outputs.folder = folder.Path() + "/set";
  outputs.split_names = {"train"};
  CocoDatasetOptions options = FixedDateOptions();
  options.placements = {{folder.Path(), "", "a.xml", 0, "", ""},
                        {folder.Path(), "", "b.xml", 0, "", ""}};
  options.check_image = [](const std::string& image, std::int64_t, std::int64_t) {
    ImageVerdict verdict;
    // The length is tested first because size() - 5 would wrap round for a shorter name and make
    // substr throw.
    if (image.size() >= 5 && image.substr(image.size() - 5) == "a.dcm") {
      // Unequal on purpose of the check: row spacing 0.7 and column spacing 0.5 must come out as x
      // = 0.5 and y = 0.7, so a swap shows. The area is their product, 0.35.
      verdict.members = {{"pixel_spacing", std::vector<double>{0.7, 0.5}}};
      verdict.pixel_area_mm2 = 0.35;
    }
    // For b.png the verdict keeps its defaults, without a spacing, and the mask is expected to
    // hold 1 by 1.
    return verdict;
  };
  WriteDataset({a, b}, outputs, options);
  struct Expected {
    const char* name;
    float x;
    float y;
  };
  for (const Expected& expected : {Expected{"a", 0.5f, 0.7f}, Expected{"b", 1, 1}}) {
    const std::string nifti =
        GunzippedFile(folder.Path() + "/set/masks/train/" + expected.name + ".nii.gz");
    // A NIfTI-1 header of 348 bytes and 4 extension bytes, then 8 x 6 pixels of one byte each: 400
    // in all. The assertion also covers the offsets read below, the last of which ends at 324.
    ASSERT_EQ(nifti.size(), 352u + 8 * 6) << expected.name;
    // pixdim starts at byte 76, and its element 0 is not a spacing, so x, y and z lie at 80, 84
    // and 88.
    EXPECT_EQ(FloatAt(nifti, 80), expected.x);
    EXPECT_EQ(FloatAt(nifti, 84), expected.y);
    EXPECT_EQ(FloatAt(nifti, 88), 1.0f);
    // Each sform row is four floats, 16 bytes, so the diagonal lies at 280, 300 and 320.
    EXPECT_EQ(FloatAt(nifti, 280), expected.x);           // srow_x[0]
    EXPECT_EQ(FloatAt(nifti, 280 + 16 + 4), expected.y);  // srow_y[1]
    EXPECT_EQ(FloatAt(nifti, 280 + 32 + 8), 1.0f);        // srow_z[2]
  }
}

TEST(WriteDataset, TwoFilesInOnePlaceOfTheTreesMakeTheLaterBadInput) {
  ScratchFolder folder;
  const std::string a = folder.Write("a.xml", AnnotationXml("x.png", "A", Triangle("A")));
  // Another extension: the label file and the masks would still be the same.
  const std::string b = folder.Write("b.xml", AnnotationXml("x.jpg", "A", Triangle("A")));
  DatasetOutputs outputs;
  outputs.formats = {"yolo"};
  outputs.folder = folder.Path() + "/set";
  outputs.split_names = {"train"};
  CocoDatasetOptions options = FixedDateOptions();
  // The clash then appears in the report's skipped list, which is what the test reads.
  options.skip_bad = true;
  // Two image folders, one place in the trees.
  options.placements = {{folder.Path() + "/one", "one", "a.xml", 0, "", ""},
                        {folder.Path() + "/two", "two", "b.xml", 0, "", ""}};
  const CocoDatasetReport report = WriteDataset({a, b}, outputs, options);
  ASSERT_EQ(report.skipped.size(), 1u);
  // Input order decides: a came first and keeps the place, b is skipped, and the reason names a as
  // the holder.
  EXPECT_EQ(report.skipped[0].path, b);
  EXPECT_EQ(report.skipped[0].reason,
            "its image's place \"x.jpg\" in the output trees is that of " + a + " already");
}

}  // namespace

namespace {

TEST(WriteDataset, TheGalleryHoldsWhatTheCocoEntriesHold) {
  ScratchFolder folder;
  const std::string a = folder.Write(
      "a.xml", AnnotationXml("a.png", "A,B", Triangle("B") + Triangle("A", "2"), "8", "6"));
  DatasetOutputs outputs;
  // `formats` keeps its default here, and the test depends on that default writing the COCO file,
  // which it parses below.
  outputs.coco_paths = {folder.Path() + "/coco.json"};
  outputs.gallery = true;
  CocoDatasetOptions options = FixedDateOptions();
  options.placements = {{folder.Path(), "", "a.xml", 0, "", ""}};
  const CocoDatasetReport report = WriteDataset({a}, outputs, options);
  const nlohmann::ordered_json coco =
      nlohmann::ordered_json::parse(ReadBytes(folder.Path() + "/coco.json"));
  ASSERT_EQ(report.gallery.size(), 1u);
  const GalleryImage& image = report.gallery[0];
  EXPECT_EQ(image.file_name, coco["images"][0]["file_name"]);
  EXPECT_EQ(image.annotation_file, coco["images"][0]["annotation_file"]);
  // With a single image, all annotations belong to it, so shape i and annotation i can be compared
  // directly once the counts agree.
  ASSERT_EQ(image.shapes.size(), coco["annotations"].size());
  for (std::size_t i = 0; i < image.shapes.size(); ++i) {
    // `coco` is const, and nlohmann's const operator[] does not add a missing key: each key read
    // here has to exist in the entry.
    const auto& entry = coco["annotations"][i];
    EXPECT_EQ(image.shapes[i].category_id, entry["category_id"]);
    EXPECT_EQ(image.shapes[i].polygon, entry["segmentation"][0].get<std::vector<double>>());
    // Copied into a vector so that both sides have the same type. The numbers are compared
    // exactly, with no tolerance for a gallery value that differs from the written one.
    EXPECT_EQ(std::vector<double>(image.shapes[i].bbox.begin(), image.shapes[i].bbox.end()),
              entry["bbox"].get<std::vector<double>>());
    EXPECT_EQ(image.shapes[i].area, entry["area"]);
    // The two shapes carry Index 1 and 2, so a swapped pair would show here as well as in the
    // category.
    EXPECT_EQ(image.shapes[i].index, entry["attributes"]["index"]);
  }
}

}  // namespace
