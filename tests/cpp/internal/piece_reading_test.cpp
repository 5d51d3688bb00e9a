// A file read in pieces gives every reader what the whole document gives:
// the same elements at the same depths, the same records, the same error. A
// file that cannot be read so is loaded whole instead.

#include <cctype>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "reading/annotation_reading.h"
#include "reading/internal/annotation_kinds.h"
#include "reading/internal/document_loading.h"
#include "reading/internal/element_walk.h"
#include "test_support.h"

namespace {

using quorin::reading::ForEachElementInPieces;
using quorin::reading::PieceReader;
using quorin::reading::ReadersReadElementNamed;
using quorin::reading::WalkStep;
using quorin::testing::ScratchFolder;
using quorin::testing::StreamCapture;

using Walk = std::vector<std::pair<std::string, int>>;

// The elements and depths of the pieces, or nothing when the file is to be
// loaded whole.
bool WalkOfPieces(const std::string& path, Walk& walk) {
  // The predicate passed here is the one the walk in ElementWalks uses too, so both cut files by
  // the same element names.
  PieceReader reader(path, &ReadersReadElementNamed);
  // The names are copied into strings, so the walk stays valid after a piece's nodes are gone.
  // Callers look at the walk only when the result is true.
  return ForEachElementInPieces(reader, [&walk](const pugi::xml_node& node, int depth) {
    walk.emplace_back(node.name(), depth);
  });
}

// Gives the reference walk for WalkOfPieces, in the same form of name and depth. The names must be
// copied here as well, because this walk releases subtrees as it goes.
Walk WalkOfWholeDocument(const std::string& path) {
  pugi::xml_document document = quorin::reading::LoadDocument(path, {false, true});
  Walk walk;
  quorin::reading::ForEachElementReleasingSubtrees(
      document,
      [&walk](const pugi::xml_node& node, int depth) { walk.emplace_back(node.name(), depth); });
  return walk;
}

// What every path form gives, with what the loaded document gives, or both
// failures' messages.
void ExpectReadersAgree(const std::string& path) {
  // Stays empty when the whole document loads, which is how the lambda below tells the two
  // situations apart.
  std::string whole_failure;
  pugi::xml_document document;
  try {
    document = LoadXml(path);
  } catch (const std::runtime_error& failure) {
    whole_failure = failure.what();
  }
  // Runs one reader by path and compares it with the same reader on the loaded document. A failed
  // ASSERT leaves only this lambda, so the remaining readers are still compared.
  const auto agree = [&](const char* reader, auto of_path, auto of_document) {
    SCOPED_TRACE(reader);
    try {
      const auto from_path = of_path(path);
      // Reaching this line means the path form succeeded, which is wrong if the whole document
      // could not be loaded.
      ASSERT_EQ(whole_failure, "");
      EXPECT_EQ(from_path, of_document(document));
    } catch (const std::runtime_error& failure) {
      // When loading failed, the path form must fail with the very same message. When loading
      // succeeded, the reader itself refused the content, so it must refuse the loaded document
      // too; there the message is only shown, not compared.
      if (!whole_failure.empty()) {
        EXPECT_EQ(failure.what(), whole_failure);
      } else {
        EXPECT_THROW(of_document(document), std::runtime_error) << failure.what();
      }
    }
  };
  agree(
      "all", [](const std::string& p) { return GetAllAnnotations(p); },
      [](const pugi::xml_document& d) { return GetAllAnnotations(d); });
  agree(
      "polygons", [](const std::string& p) { return ParsePolygonAnnotations(p); },
      [](const pugi::xml_document& d) { return ParsePolygonAnnotations(d); });
  agree(
      "masks", [](const std::string& p) { return ParseMask(p); },
      [](const pugi::xml_document& d) { return ParseMask(d); });
  agree(
      "image", [](const std::string& p) { return ParseImageInformation(p); },
      [](const pugi::xml_document& d) { return ParseImageInformation(d); });
  agree(
      "user", [](const std::string& p) { return ParseUserInformation(p); },
      [](const pugi::xml_document& d) { return ParseUserInformation(d); });
  agree(
      "labels", [](const std::string& p) { return ParseLabelList(p); },
      [](const pugi::xml_document& d) { return ParseLabelList(d); });
}

// Holds something for each reader compared above, with a polygon inside a mask, another outside
// one, and an escaped ampersand in a label. Each child begins on its own line after two blanks,
// which the search for "  <Polygon" in the broken files relies on.
constexpr const char* kChildren =
    "  <ImageInformation><FileName>a.png</FileName><Width>8</Width></ImageInformation>\n"
    "  <User UserID=\"u\" Mode=\"m\"/>\n"
    "  <LabelList><Label LabelType=\"t\" LabelColor=\"#fff\"/></LabelList>\n"
    "  <Mask Index=\"7\"><Polygon Index=\"1\" Label=\"a&amp;b\"><Point>1,2</Point>"
    "<Point>3,4</Point></Polygon></Mask>\n"
    "  <Polygon Index=\"2\"><Center>5,5</Center><Point>6,7</Point></Polygon>\n";

// A file of `children` repeated past several pieces, in a root named Annotation.
std::string Large(const std::string& children, const std::string& prolog = "") {
  // Whole copies are added until the text reaches four pieces, so the last copy may run a little
  // past that. An empty `children` would never end the loop.
  std::string xml = prolog + "<Annotation>\n";
  while (xml.size() < 4 * PieceReader::kPieceBytes) xml += children;
  return xml + "</Annotation>\n";
}

// A file of pieces whose first cut lands in a part that spans it: `open`,
// lines of `line`, `close`. The piece is then parsed again, longer.
std::string AcrossTheFirstCut(const std::string& open, const std::string& line,
                              const std::string& close) {
  // One copy of kChildren is well under 1000 bytes, so filling stops short of the piece size and
  // `open` begins before it.
  std::string xml = "<Annotation>\n";
  while (xml.size() < PieceReader::kPieceBytes - 1000) xml += kChildren;
  // The lines then carry the part at least 1000 bytes past the piece size before `close` ends it.
  // The ordinary children that follow give the reader further pieces after the long one.
  xml += open;
  while (xml.size() < PieceReader::kPieceBytes + 1000) xml += line;
  xml += close;
  while (xml.size() < 4 * PieceReader::kPieceBytes) xml += kChildren;
  return xml + "</Annotation>\n";
}

struct PieceCase {
  const char* name;
  std::string xml;
  // What WalkOfPieces must return. False is no error in itself: the readers must still agree on
  // such a file.
  bool in_pieces;
};

std::vector<PieceCase> PieceCases() {
  const std::string small = std::string("<Annotation>\n") + kChildren + "</Annotation>";
  // The file comes apart only by its form, not by its size: the small one counts as read in pieces
  // too. The false cases include roots that a reader would itself read, content after the root, an
  // internal subset and other encodings. The UTF-16 text is given its length of 16 bytes, since
  // otherwise the string would end at its first NUL.
  return {
      {"small", small, true},
      {"prolog",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- a -->\n<!DOCTYPE Annotation SYSTEM "
       "\"x>y\">\n<?style a?>\n" +
           small + "\n\n",
       true},
      {"large", Large(kChildren), true},
      {"large on one line", Large("<Polygon Index=\"3\"><Point>1,1</Point></Polygon>"), true},
      {"comments, CDATA, text and instructions between children",
       Large(std::string(kChildren) + "  <!-- <Polygon> -->\n  <![CDATA[<Polygon>]]>\n  words\n"
                                      "  <?xml version=\"1.0\"?><?pi x?>\n"),
       true},
      // Texts that look like the start of a child line, inside a comment, a
      // CDATA section, an attribute, a text and a deeper element.
      {"cuts through other parts",
       Large(std::string(kChildren) +
             "  <!--\n  <Polygon Index=\"c\"> -->\n  <Text Index=\"t\" Description=\"a\n  <Polygon "
             "Index='q'>\"><![CDATA[\n  <Polygon>]]>\n  <Polygon>\n  <Ruler Index=\"r\"/>\n  "
             "</Polygon></Text>\n"),
       true},
      {"an element across the first cut",
       AcrossTheFirstCut("  <Polygon Index=\"a\">", "\n  <Point>1,2</Point>", "</Polygon>\n"),
       true},
      {"a comment across the first cut", AcrossTheFirstCut("  <!--", "\n  <Polygon/>", "-->\n"),
       true},
      {"an attribute across the first cut",
       AcrossTheFirstCut("  <Text Description=\"", "\n  <Ruler/>", "\"/>\n"), true},
      {"nested kinds",
       Large("  <CobbAngle Index=\"1\"><PolyLine><Point>1,1</Point><CobbAngle Index=\"2\">"
             "<PolyLine><Point>2,2</Point></PolyLine></CobbAngle></PolyLine></CobbAngle>\n"),
       true},
      {"internal subset", "<!DOCTYPE Annotation [<!ENTITY e \"x\">]>\n" + small, false},
      {"root read by a reader", "<Polygon Index=\"1\"><Point>1,2</Point></Polygon>", false},
      {"root a mask", "<Mask Index=\"1\">\n  <Polygon Index=\"2\"/>\n</Mask>", false},
      {"root a section", "<User UserID=\"u\">\n  <LabelList/>\n</User>", false},
      {"empty root", "<Annotation/>", false},
      {"comment after the root", small + "<!-- end -->", false},
      {"element after the root", small + "<Polygon Index=\"9\"/>", false},
      {"Latin-1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Annotation>\n  <Polygon "
       "Label=\"caf\xE9\"/>\n</Annotation>",
       false},
      {"UTF-16", std::string("\xFF\xFE<\0A\0>\0<\0/\0A\0>\0", 16), false},
      {"NUL byte", std::string("<Annotation>\n  <Polygon Index=\"1\"/>\0\n</Annotation>", 45),
       false},
  };
}

class PieceReading : public ::testing::TestWithParam<PieceCase> {};

TEST_P(PieceReading, GivesWhatTheWholeDocumentGives) {
  const ScratchFolder folder;
  const std::string path = folder.Xml(GetParam().xml);
  // The readers print the path they read, so std::cout is captured to keep that out of the test's
  // output.
  const StreamCapture out(std::cout);
  Walk pieces;
  // An unexpected answer ends the test here, since the comparison below depends on which way the
  // file was read.
  ASSERT_EQ(WalkOfPieces(path, pieces), GetParam().in_pieces);
  if (GetParam().in_pieces) {
    EXPECT_EQ(pieces, WalkOfWholeDocument(path));
  }
  ExpectReadersAgree(path);
}

INSTANTIATE_TEST_SUITE_P(Files, PieceReading, ::testing::ValuesIn(PieceCases()),
                         [](const ::testing::TestParamInfo<PieceCase>& info) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // so "Latin-1" becomes "Latin_1". Two case names that differ only in
                           // other characters would collide.
                           std::string name;
                           for (const char c : std::string(info.param.name)) {
                             // The cast matters because std::isalnum is undefined for negative
                             // values other than EOF, which a plain char can hold.
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

// Files that do not parse, with the error at the start, in a piece, between
// pieces and at the end: each reader fails as the whole document does.
TEST(PieceReading, FailsAsTheWholeDocumentFails) {
  const std::string large = Large(kChildren);
  // Finds the first child line at or after the half, so text inserted there stands between two
  // children, well away from the first piece. The two blanks keep the search from stopping at the
  // polygon inside a mask.
  const std::size_t middle = large.find("  <Polygon", large.size() / 2);
  // Cutting three characters off the large file leaves it ending in "</Annotatio", an error that
  // shows only at the very end.
  const std::vector<std::string> broken = {
      "<Annotation>\n  <Polygon>\n</Annotation>",
      large.substr(0, middle) + "  <Polygon Index=1/>\n" + large.substr(middle),
      large.substr(0, middle) + "  </Mask>\n" + large.substr(middle),
      large.substr(0, middle) + "  <!DOCTYPE x>\n" + large.substr(middle),
      large.substr(0, middle) + "  <!-- open\n" + large.substr(middle),
      large.substr(0, large.size() - 3),
      large.substr(0, large.size() - 16) + "</Annotations>\n",
      "<?xml version=\"1.0\"?><Annotation x='1\n  <Polygon/>\n</Annotation>",
  };
  const ScratchFolder folder;
  const StreamCapture out(std::cout);
  for (std::size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = folder.Xml(broken[i]);
    // Makes sure that the text really is broken; otherwise the comparison below would check two
    // successes.
    EXPECT_THROW(LoadXml(path), std::runtime_error);
    Walk pieces;
    // The walk in pieces reports the failure by returning false, not by throwing. Elements seen
    // before the error may already be in the walk, so it is not examined.
    EXPECT_FALSE(WalkOfPieces(path, pieces));
    ExpectReadersAgree(path);
  }
}

// The path is printed once, also when the file is loaded whole after all.
TEST(PieceReading, PrintsThePathOnce) {
  const ScratchFolder folder;
  // The first file can be read in pieces. The second has a root that a reader reads itself, so it
  // takes the way of being loaded whole.
  for (const std::string& xml :
       {std::string("<Annotation>\n  <Polygon/>\n</Annotation>"), std::string("<Polygon/>")}) {
    const std::string path = folder.Xml(xml);
    const StreamCapture out(std::cout);
    ParsePolygonAnnotations(path);
    GetAllAnnotations(path);
    ParseImageInformation(path);
    // Three readers ran, so the path must stand there three times with nothing between. A fallback
    // that announced the file again would add a fourth.
    EXPECT_EQ(out.Text(), path + path + path);
  }
}

// A visitor that passes over the children of every Polygon sees the same
// elements, at the same depths, in each of the walks.
TEST(ElementWalks, PassOverTheChildrenTheVisitorAsksThemTo) {
  const std::string xml =
      "<Annotation><Polygon><Point>1</Point></Polygon><Mask><Polygon><Point>2</Point>"
      "<!--c--></Polygon><Point>3</Point></Mask><Point>4</Point></Annotation>";
  // Points 1 and 2 are missing because they lie in polygons, while each polygon itself is listed.
  // Point 3 sits directly in the mask, at depth 3, and shows that the walk goes on with the next
  // sibling after a skipped polygon. Point 4 is back at depth 2.
  const Walk expected = {{"Annotation", 1}, {"Polygon", 2}, {"Mask", 2},
                         {"Polygon", 3},    {"Point", 3},   {"Point", 2}};
  Walk walk;
  const auto visit = [&walk](const pugi::xml_node& node, int depth) {
    walk.emplace_back(node.name(), depth);
    // The element is recorded before the answer is given, so the answer affects only what lies
    // below it.
    return std::string(node.name()) == "Polygon" ? WalkStep::kOverLeafChildren : WalkStep::kInto;
  };
  const ScratchFolder folder;
  const std::string path = folder.Xml(xml);
  const StreamCapture out(std::cout);

  pugi::xml_document document = quorin::reading::LoadDocument(path, {false, true});
  // This walk must come before the releasing one: both use the same document, and the second
  // leaves nothing below the root to visit.
  quorin::reading::ForEachElementBelow(document, visit);
  EXPECT_EQ(walk, expected) << "whole document";
  walk.clear();
  quorin::reading::ForEachElementReleasingSubtrees(document, visit);
  EXPECT_EQ(walk, expected) << "released as read";
  // The root's children must be gone after the walk, which proves that the subtrees were in fact
  // released.
  EXPECT_FALSE(document.first_child().first_child());
  walk.clear();
  // Reads from the file again, so the emptied document does not matter here.
  PieceReader reader(path, &ReadersReadElementNamed);
  EXPECT_TRUE(ForEachElementInPieces(reader, visit));
  EXPECT_EQ(walk, expected) << "in pieces";
}

}  // namespace
