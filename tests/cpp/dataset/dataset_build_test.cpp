/*
 * Checks the data set text that a build makes from good files, and how it gets written. The layout
 * tests compare the text with the JSON library's own output; the next groups follow category and
 * image ids across files. A fixture of sixty files, a few of them broken, shows that the number of
 * workers does not change the bytes and that progress is reported on the calling thread. The last
 * tests write to disk, and use the cancelled callback as a hook into the worker to see that
 * earlier text is written before the last file is read.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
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

// Every member, in order, of a data set of one file with one shape in a mask.
TEST(DatasetLayout, MembersInOrder) {
  ScratchFolder folder;
  // Three corners are given, (1,2), (3,2) and (3,4); the outline expected below has the fourth,
  // (1,4), as well. Its box starts at (1,2) and is 2 by 2, hence the area 4.0.
  const std::string file = folder.Write(
      "a.xml",
      AnnotationXml("a.png", "tumour",
                    R"(<Mask Index="4"><Rectangle Index="9" Color="#FF0000" )"
                    R"(Description="Box" Label="tumour"><Point>1,2</Point><Point>3,2</Point>)"
                    R"(<Point>3,4</Point></Rectangle></Mask>)"));
  CocoDatasetReport report;
  // Compared as text and not as parsed JSON, because a parsed comparison would not see how numbers
  // are written (1.0, not 1) or how the text is spaced.
  EXPECT_EQ(
      BuildCocoDatasetText({file}, FixedDateOptions(), report),
      R"({"info":{"description":"Quorin annotation files as a COCO data set","version":"1.0",)"
      R"("year":2026,"date_created":"2026-12-01"},"licenses":[],)"
      R"("annotations":[{"id":1,"image_id":1,"category_id":1,)"
      R"("segmentation":[[1.0,2.0,3.0,2.0,3.0,4.0,1.0,4.0]],"bbox":[1.0,2.0,2.0,2.0],)"
      R"("area":4.0,"iscrowd":0,"attributes":{"index":"9","color":"#FF0000",)"
      R"("description":"Box","kind":"Rectangle","mask_index":"4"}}],)"
      R"("images":[{"id":1,"file_name":"a.png","width":640,"height":480,)"
      R"("date_captured":"2026-01-02 03:04:05"}],)"
      R"("categories":[{"id":1,"name":"tumour","supercategory":""}]})");
  EXPECT_EQ(report.files, 1u);
  EXPECT_EQ(report.images, 1u);
  EXPECT_EQ(report.annotations, 1u);
  EXPECT_EQ(report.categories, 1u);
  EXPECT_TRUE(report.skipped.empty());
  EXPECT_TRUE(report.left_out.empty());
}

// A JSON number can begin with a minus sign or a digit and with nothing else.
bool StartsNumber(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// Gives npos when the number runs to the end of the text. That does not occur in a data set, whose
// last byte is a closing brace.
std::size_t NumberEnd(const std::string& text, std::size_t begin) {
  return text.find_first_not_of("+-.0123456789eE", begin);
}

// The serialiser's own form of the same document, but for the numbers, which
// may be shorter than its own text: each reads back to the same double.
::testing::AssertionResult IsDumpLayout(const std::string& text, int indent) {
  // Parsing into ordered_json keeps the members in the order of the text, so dumping them again
  // gives something that can be compared byte by byte. Text that is not JSON throws here.
  const std::string dump = ordered_json::parse(text).dump(indent);
  // Two positions are kept, since a number may be shorter in one text than in the other and the
  // rest is then shifted.
  std::size_t at = 0;
  std::size_t dump_at = 0;
  // Digits inside a string are part of a name or a description and must match byte for byte, so
  // the number comparison is switched off there.
  bool in_string = false;
  bool escaped = false;
  while (at < text.size() && dump_at < dump.size()) {
    if (!in_string && StartsNumber(text[at]) && StartsNumber(dump[dump_at])) {
      const std::size_t end = NumberEnd(text, at);
      const std::size_t dump_end = NumberEnd(dump, dump_at);
      const std::string number = text.substr(at, end - at);
      const std::string dumped = dump.substr(dump_at, dump_end - dump_at);
      // The same double in fewer or equally many characters passes, anything longer fails: against
      // a dumped 100000.0 the form 1e5 would pass, while 1.50 against 1.5 would not, although the
      // values are equal.
      if (std::strtod(number.c_str(), nullptr) != std::strtod(dumped.c_str(), nullptr) ||
          number.size() > dumped.size()) {
        return ::testing::AssertionFailure() << number << " where dump writes " << dumped;
      }
      at = end;
      dump_at = dump_end;
      // A number holds no quote or backslash, so the string state needs no update for the bytes
      // skipped.
      continue;
    }
    if (text[at] != dump[dump_at]) {
      return ::testing::AssertionFailure()
             << "differs from dump at byte " << at << ": " << text.substr(at, 40);
    }
    // The byte after a backslash is taken as it is, so an escaped quote does not end the string.
    // After two backslashes the second one clears the flag, and a quote that follows does end it.
    if (escaped) {
      escaped = false;
    } else if (in_string && text[at] == '\\') {
      escaped = true;
    } else if (text[at] == '"') {
      in_string = !in_string;
    }
    ++at;
    ++dump_at;
  }
  // The loop stops at the end of the shorter text; without this check a text cut off early would
  // pass.
  if (at != text.size() || dump_at != dump.size()) {
    return ::testing::AssertionFailure() << "one text ends before the other";
  }
  return ::testing::AssertionSuccess();
}

// With an indent the text is the serialiser's own pretty form.
TEST(DatasetLayout, IndentedTextIsThePrettyForm) {
  ScratchFolder folder;
  std::vector<std::string> files;
  for (const char* name : {"a", "b", "c"}) {
    files.push_back(folder.Write(std::string(name) + ".xml",
                                 AnnotationXml(name, "A,B", Triangle("A") + Triangle("B", "2"))));
  }
  // No labels and no shapes: a file that adds an image but no annotation, between files that do.
  files.push_back(folder.Write("empty.xml", AnnotationXml("empty", "", "")));
  // Entries with and without a mask's index, and attributes that need escapes.
  files.push_back(folder.Write(
      "masked.xml",
      AnnotationXml("masked", "A",
                    R"(<Mask Index="7"><Polygon Index="3" Color="#00FF00" )"
                    R"(Description="say &quot;hi&quot;&#9;\" Label="A"><Point>1,2</Point>)"
                    R"(<Point>5,2</Point><Point>5,6</Point></Polygon></Mask>)" +
                        Triangle("A", "4"))));
  // For the serialiser -1 means all on one line, and 0 means line breaks without indentation, so
  // these are two different layouts.
  for (int indent : {-1, 0, 2, 4}) {
    CocoDatasetOptions options = FixedDateOptions();
    options.indent = indent;
    CocoDatasetReport report;
    const std::string text = BuildCocoDatasetText(files, options, report);
    EXPECT_TRUE(IsDumpLayout(text, indent)) << "indent " << indent;
  }
}

// A polygon of `points` corners on a circle, whose entry is many times the
// size of the piece in which the text goes out.
std::string LargePolygon(int points, const std::string& index = "1") {
  std::string body = "<Polygon Index=\"" + index + "\" Label=\"A\">";
  for (int i = 0; i < points; ++i) {
    // The corners are spread evenly over one full turn, on a circle of radius 200 around
    // (300,240). They stay within x 100 to 500 and y 40 to 440, inside the default image of 640 by
    // 480. Corner 0 is (500,240).
    const double angle = 6.283185307179586 * i / points;
    body += "<Point>" + std::to_string(300 + 200 * std::cos(angle)) + "," +
            std::to_string(240 + 200 * std::sin(angle)) + "</Point>";
  }
  return body + "</Polygon>";
}

// A file whose entries are written in several runs is laid out as one.
TEST(DatasetLayout, AFileOfManyLargeEntriesIsThePrettyFormToo) {
  ScratchFolder folder;
  std::string body;
  // Eight polygons of 1500 corners each, with the indexes 1 to 8.
  for (int i = 1; i <= 8; ++i) body += LargePolygon(1500, std::to_string(i));
  const std::string file = folder.Write("large.xml", AnnotationXml("large", "A", body));
  for (int indent : {-1, 2}) {
    CocoDatasetOptions options = FixedDateOptions();
    options.indent = indent;
    CocoDatasetReport report;
    // The same path given twice counts as two inputs, which gives 8 + 8 = 16 annotations and two
    // images.
    const std::string text = BuildCocoDatasetText({file, file}, options, report);
    const ordered_json dataset = ordered_json::parse(text);
    EXPECT_TRUE(IsDumpLayout(text, indent)) << "indent " << indent;
    ASSERT_EQ(dataset["annotations"].size(), 16u);
    // The last annotation shows that the numbering runs on from one large file to the next, and
    // that its image is the second input.
    EXPECT_EQ(dataset["annotations"][15]["id"], 16);
    EXPECT_EQ(dataset["annotations"][15]["image_id"], 2);
  }
}

TEST(DatasetLayout, EmptyInputGivesEmptyLists) {
  CocoDatasetOptions options = FixedDateOptions();
  options.indent = 1;
  CocoDatasetReport report;
  // No files is a valid input: the lists must be there and be empty, not missing or null.
  const ordered_json dataset = BuildJson({}, options, report);
  EXPECT_EQ(dataset["images"].dump(), "[]");
  EXPECT_EQ(dataset["categories"].dump(), "[]");
  EXPECT_EQ(dataset["annotations"].dump(), "[]");
}

TEST(DatasetStamp, TodayWhenNotGiven) {
  CocoDatasetReport report;
  // Default options carry no date, unlike FixedDateOptions, so the build has to fill in its own.
  const ordered_json info = BuildJson({}, CocoDatasetOptions{}, report)["info"];
  const std::string date = info["date_created"];
  ASSERT_EQ(date.size(), 10u);
  EXPECT_EQ(date[4], '-');
  // The year is compared with the date in the same output and not with a clock read here, so the
  // test cannot fail when the day or year turns while it runs.
  EXPECT_EQ(info["year"].get<int>(), std::stoi(date.substr(0, 4)));
}

TEST(DatasetStamp, RejectsAnotherForm) {
  CocoDatasetOptions options;
  // The right length and the right digits, but slashes where dashes belong. With no files given,
  // the form of the date is the one thing that can be refused.
  options.date_created = "2026/12/01";
  CocoDatasetReport report;
  EXPECT_THROW(BuildCocoDatasetText({}, options, report), std::invalid_argument);
}

TEST(Categories, EveryLabelNameInFirstSeenOrderAcrossFiles) {
  ScratchFolder folder;
  // Label list names come first in each file, then labels used by shapes
  // only; names already seen keep their id.
  const std::vector<std::string> files = {
      folder.Write("1.xml", AnnotationXml("1", "B,A", Triangle("A") + Triangle("Z", "2"))),
      folder.Write("2.xml", AnnotationXml("2", "C,A,B", Triangle("C"))),
      folder.Write("3.xml", AnnotationXml("3", "", Triangle("B") + Triangle("D", "2")))};
  CocoDatasetReport report;
  const ordered_json dataset = BuildJson(files, FixedDateOptions(), report);
  std::vector<std::string> names;
  for (const ordered_json& category : dataset["categories"]) {
    // Checked before the name is added, so names.size() is the number of categories before this
    // one and the id is that number plus one.
    EXPECT_EQ(category["id"].get<std::size_t>(), names.size() + 1);
    names.push_back(category["name"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "A", "Z", "C", "D"}));
  std::vector<int> category_ids;
  for (const ordered_json& annotation : dataset["annotations"]) {
    category_ids.push_back(annotation["category_id"]);
  }
  // The shapes in input order are A, Z, C, B, D, which the ids above turn into 2, 3, 4, 1, 5.
  EXPECT_EQ(category_ids, (std::vector<int>{2, 3, 4, 1, 5}));
  EXPECT_EQ(report.categories, 5u);
}

// A label list may stand anywhere, also after or inside a shape; the lists
// give their names in document order, before the labels of the shapes.
TEST(Categories, LabelListsAnywhereComeBeforeTheShapesLabels) {
  ScratchFolder folder;
  // This list is put inside the second polygon, after its points, while the list with B follows
  // both shapes.
  const std::string inner_list = "<LabelList><Label LabelType=\"C\"/></LabelList>";
  const std::string body =
      Triangle("Z") +
      R"(<Polygon Index="2" Label="Y"><Point>0,0</Point><Point>4,0</Point><Point>4,3</Point>)" +
      inner_list + "</Polygon><LabelList><Label LabelType=\"B\"/></LabelList>";
  const std::vector<std::string> files = {folder.Write("1.xml", AnnotationXml("1", "A", body))};
  CocoDatasetReport report;
  const ordered_json dataset = BuildJson(files, FixedDateOptions(), report);
  std::vector<std::string> names;
  for (const ordered_json& category : dataset["categories"]) names.push_back(category["name"]);
  // A comes from the file's own list, C from the list inside the polygon, B from the list at the
  // end; then the shapes add Z and Y. Taking labels as they are met would put Z before C.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C", "B", "Z", "Y"}));
  // The list inside the polygon must not cost that polygon its place in the data set.
  EXPECT_EQ(report.annotations, 2u);
}

TEST(Categories, PinnedNamesInTheirOrder) {
  ScratchFolder folder;
  const std::vector<std::string> files = {
      folder.Write("1.xml", AnnotationXml("1", "B,A,Unused", Triangle("A") + Triangle("B", "2")))};
  CocoDatasetOptions options = FixedDateOptions();
  options.pin_categories = true;
  // The ids follow this order, not the file's list, which has B first. "Never used" still takes id
  // 2, and "Unused", which the file lists but no shape has, gets no category.
  options.categories = {"A", "Never used", "B"};
  CocoDatasetReport report;
  const ordered_json dataset = BuildJson(files, options, report);
  EXPECT_EQ(dataset["categories"].dump(), R"([{"id":1,"name":"A","supercategory":""},)"
                                          R"({"id":2,"name":"Never used","supercategory":""},)"
                                          R"({"id":3,"name":"B","supercategory":""}])");
  EXPECT_EQ(dataset["annotations"][0]["category_id"], 1);
  EXPECT_EQ(dataset["annotations"][1]["category_id"], 3);
}

TEST(Ids, UniqueAcrossFilesAndInInputOrder) {
  ScratchFolder folder;
  // The second file has no shapes but is still an image, so it uses up image id 2 and the third
  // file's annotations must point to 3. Annotation ids have no such gap: they run 1, 2, 3, 4.
  const std::vector<std::string> files = {
      folder.Write("1.xml", AnnotationXml("one", "A", Triangle("A") + Triangle("A", "2"))),
      folder.Write("2.xml", AnnotationXml("two", "A", "")),
      folder.Write("3.xml",
                   AnnotationXml("three", "A",
                                 R"(<Rectangle Label="A"><Point>0,0</Point><Point>1,0</Point>)"
                                 R"(<Point>1,1</Point></Rectangle>)" +
                                     Triangle("A")))};
  CocoDatasetReport report;
  const ordered_json dataset = BuildJson(files, FixedDateOptions(), report);
  std::vector<std::pair<int, int>> ids;  // (id, image_id)
  for (const ordered_json& annotation : dataset["annotations"]) {
    ids.emplace_back(annotation["id"], annotation["image_id"]);
  }
  EXPECT_EQ(ids, (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {3, 3}, {4, 3}}));
  EXPECT_EQ(dataset["images"][2]["file_name"], "three");
  EXPECT_EQ(dataset["images"][2]["id"], 3);
  // Rectangles of a file come before its polygons.
  EXPECT_EQ(dataset["annotations"][2]["attributes"]["kind"], "Rectangle");
}

// Sixty files of uneven content, some broken, so that workers finish out of input order and ids
// cannot come out right by chance.
class ManyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 60; ++i) {
      // Starting at 1000 gives every name four digits, f1000 to f1059.
      const std::string name = "f" + std::to_string(1000 + i);
      std::string body;
      // One to five triangles, with labels that start elsewhere in each file: file 3 has L3 to L6,
      // file 4 has L1 to L5. Which label is seen first, and so every category id, thus depends on
      // the files being merged in input order.
      for (int k = 0; k <= i % 5; ++k)
        body += Triangle("L" + std::to_string((i * 7 + k) % 9), std::to_string(k));
      // A circle around (50,50) through a point at x = 10 + i: its radius falls from 40 in file 0
      // to 0 in file 40 and then grows again.
      body += "<Circle Label=\"C\"><Center>50,50</Center><Point>" + std::to_string(10 + i) +
              ",50</Point></Circle>";
      // True for files 12, 25, 38 and 51. Their root element is not closed, so a build of this
      // fixture stops unless skip_bad is set.
      const bool bad = i % 13 == 12;
      files_.push_back(
          folder_.Write(name + ".xml", bad ? "<Annotation>" : AnnotationXml(name, "C", body)));
    }
  }

  std::string Build(unsigned workers, bool skip_bad, int indent = -1) {
    CocoDatasetOptions options = FixedDateOptions();
    options.workers = workers;
    options.skip_bad = skip_bad;
    options.indent = indent;
    CocoDatasetReport report;
    return BuildCocoDatasetText(files_, options, report);
  }

  ScratchFolder folder_;
  std::vector<std::string> files_;
};

TEST_F(ManyFiles, SameBytesWithOneAndFourWorkers) {
  // The result with one worker is the reference for the others. The indented form is compared
  // separately, as its text is laid out differently.
  const std::string one = Build(1, true);
  EXPECT_EQ(one, Build(4, true));
  EXPECT_EQ(one, Build(16, true));
  EXPECT_EQ(Build(1, true, 2), Build(4, true, 2));
}

TEST_F(ManyFiles, AnnotationIdsAreUnique) {
  const ordered_json dataset = ordered_json::parse(Build(4, true));
  std::set<int> ids;
  for (const ordered_json& annotation : dataset["annotations"])
    ids.insert(annotation["id"].get<int>());
  EXPECT_EQ(ids.size(), dataset["annotations"].size());
  // A set is sorted, so its last element is the largest id. With positive, unique ids, a largest
  // id equal to their number means they run from 1 without a gap.
  EXPECT_EQ(*ids.rbegin(), static_cast<int>(ids.size()));
}

TEST_F(ManyFiles, ProgressReachesTheTotalOnTheCallingThread) {
  CocoDatasetOptions options = FixedDateOptions();
  options.workers = 3;
  options.skip_bad = true;
  std::vector<std::size_t> seen;
  const std::thread::id caller = std::this_thread::get_id();
  bool on_caller = true;
  options.progress = [&](std::size_t done, std::size_t total) {
    // The total counts every input, including the files that will be skipped.
    EXPECT_EQ(total, files_.size());
    on_caller = on_caller && std::this_thread::get_id() == caller;
    seen.push_back(done);
  };
  CocoDatasetReport report;
  BuildCocoDatasetText(files_, options, report);
  // Without a single report back() would have no element to return, so the test must end here.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), files_.size());
  // Repeated counts are allowed, as progress may be reported again while no further file is done;
  // going back is not.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_TRUE(on_caller);
}

TEST_F(ManyFiles, FailingProgressStopsTheBuildAndWritesNothing) {
  CocoDatasetOptions options = FixedDateOptions();
  options.workers = 2;
  options.skip_bad = true;
  // Stands for a caller that wants out, such as an interpreter with a pending interrupt. The
  // exception must come out of the build unchanged in type and message.
  options.progress = [](std::size_t, std::size_t) { throw std::runtime_error("interrupted"); };
  const std::string output = folder_.File("out.json");
  EXPECT_THROW(
      {
        try {
          WriteCocoDataset(files_, output, options);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "interrupted");
          throw;
        }
      },
      std::runtime_error);
  // Nothing stood at this path before, so after the failure nothing may stand there now.
  EXPECT_FALSE(std::filesystem::exists(output));
}

// A file that takes long to read does not hold up the progress (nor, on the
// interpreter's main thread, a look for Ctrl-C, which goes with it): the
// worker here reads its first file only once the calling thread has reported
// progress meanwhile.
TEST_F(ManyFiles, ProgressGoesOnWhileAFileIsRead) {
  CocoDatasetOptions options = FixedDateOptions();
  // A single worker, so that holding it up holds up all reading: progress reported meanwhile
  // cannot come from another worker's file.
  options.workers = 1;
  options.skip_bad = true;
  const std::thread::id caller = std::this_thread::get_id();
  // Atomic because the calling thread sets it in the progress callback while the worker reads it
  // in its waiting loop.
  std::atomic<bool> progress_reported{false};
  bool first_file = true;
  bool waited_for_progress = false;
  options.progress = [&](std::size_t, std::size_t) { progress_reported.store(true); };
  options.cancelled = [&] {
    // The callback is asked on both threads. The thread is tested first, so the calling thread
    // returns without touching first_file, which belongs to the worker alone; the calling thread
    // must not wait here either, or no progress could be reported.
    if (std::this_thread::get_id() == caller || !first_file) return false;
    first_file = false;
    // A limit on the wait: if no progress comes, the test fails after ten seconds instead of
    // hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!progress_reported.load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waited_for_progress = progress_reported.load();
    return false;
  };
  CocoDatasetReport report;
  BuildCocoDatasetText(files_, options, report);
  EXPECT_TRUE(waited_for_progress);
}

// The output's cases are those of the file replacement
// (tests/cpp/internal/file_replacement_test.cpp); these two show that the
// builder goes through it, with its own message.
TEST(Output, ReplacesTheFileAndLeavesNoTemporaryFile) {
  ScratchFolder folder;
  const std::string file = folder.Write("a.xml", AnnotationXml("a", "A", Triangle("A")));
  const std::string output = folder.Write("out.json", "old");
  CocoDatasetOptions options = FixedDateOptions();
  const CocoDatasetReport report = WriteCocoDataset({file}, output, options);
  CocoDatasetReport again;
  // What is written must be the same bytes as the text built in memory from the same file and
  // options.
  EXPECT_EQ(ReadBytes(output), BuildCocoDatasetText({file}, options, again));
  EXPECT_EQ(report.annotations, 1u);
  // The full listing of the folder, so a temporary file left behind under whatever name would fail
  // the test.
  EXPECT_EQ(folder.Listing(), (std::vector<std::string>{"a.xml", "out.json"}));
}

TEST(Output, UnwritableFolderFailsWithTheReason) {
  ScratchFolder folder;
  const std::string file = folder.Write("a.xml", AnnotationXml("a", "A", Triangle("A")));
  // The folder "missing" does not exist, and the build is expected to report that and not to
  // create it. The message ends with the system's own text for the error.
  const std::string output = folder.File("missing/out.json");
  EXPECT_THROW(
      {
        try {
          WriteCocoDataset({file}, output, FixedDateOptions());
        } catch (const std::runtime_error& error) {
          EXPECT_EQ(std::string(error.what()),
                    "Cannot write " + output + ": No such file or directory");
          throw;
        }
      },
      std::runtime_error);
}

// How many of the outputs being written (temporary files in the folder)
// hold text already.
std::size_t OutputsWithText(const ScratchFolder& folder) {
  std::size_t outputs = 0;
  for (const std::string& name : folder.Listing()) {
    // While a build runs, its text goes to files with .tmp in their name; input files and finished
    // outputs are passed over.
    if (name.find(".tmp") == std::string::npos) continue;
    // An output that has been created but has received no text is still 0 bytes long and does not
    // count.
    outputs += std::filesystem::file_size(folder.File(name)) > 0 ? 1 : 0;
  }
  return outputs;
}

// The parameter is the number of outputs: one for a plain data set, more for splits.
class StreamedOutput : public ::testing::TestWithParam<std::size_t> {};

// Each output has text of the files before the last one in it before the
// last file is read: the build holds no more than a few files at a time.
TEST_P(StreamedOutput, HoldsTheEarlierFilesTextBeforeTheLastFileIsRead) {
  const std::size_t outputs = GetParam();
  ScratchFolder folder;
  std::vector<std::string> files;
  CocoDatasetOptions options = FixedDateOptions();
  for (std::size_t i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i);
    // Large entries on purpose: text from small files could sit in a buffer until the end, and the
    // outputs would then look empty although the writer keeps up.
    files.push_back(folder.Write(name + ".xml", AnnotationXml(name, "A", LargePolygon(1500))));
    // The files go to the outputs in turn. With two outputs the last file, number 39, goes to
    // output 1, so before it is read output 0 has all its 20 files due and output 1 has 19.
    options.placements.push_back({folder.Path(), "", name + ".xml", i % outputs, ""});
  }
  std::vector<std::string> output_paths;
  for (std::size_t i = 0; i < outputs; ++i) {
    output_paths.push_back(folder.File("out" + std::to_string(i) + ".json"));
  }
  // With one worker the files are read one after another, so the last question from the worker
  // really comes before the last file, and files_read has one thread to count it.
  options.workers = 1;
  const std::thread::id caller = std::this_thread::get_id();
  std::size_t files_read = 0;
  std::size_t outputs_with_text = 0;
  options.cancelled = [&] {
    // The worker asks once before each file.
    if (std::this_thread::get_id() == caller || ++files_read < files.size()) return false;
    // The writer runs on its own thread: it is given until a deadline to put
    // the earlier files' text out, which it can only do if it does not wait
    // for the last file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Looks at least once, then every 5 milliseconds until each output has text or the time is up.
    // A writer that waited for the last file would leave the count short, and the comparison after
    // the build would fail.
    do {
      outputs_with_text = OutputsWithText(folder);
      if (outputs_with_text == outputs) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  };
  // One output goes through the plain call and several through the one for splits, so both ways of
  // writing are covered by the same checks.
  const CocoDatasetReport report = outputs == 1
                                       ? WriteCocoDataset(files, output_paths.front(), options)
                                       : WriteCocoDatasetSplits(files, output_paths, options);
  EXPECT_EQ(report.images, files.size());
  EXPECT_EQ(outputs_with_text, outputs);
  for (std::size_t i = 0; i < outputs; ++i) {
    // By now the temporary files have taken their final names, and each output must have contents
    // there too.
    EXPECT_NE(std::filesystem::file_size(output_paths[i]), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, StreamedOutput, ::testing::Values(1, 2));

}  // namespace
