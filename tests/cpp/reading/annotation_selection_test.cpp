// Rules that every annotation reader shares: which elements it selects, the
// keys of its records, the Index requirement and the Mask parent rule. Each
// document is written once with "{K}" for the element name and read by each
// of the fifteen readers.

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reading/annotation_reading.h"
#include "reading_test_support.h"
#include "test_support.h"

namespace {

using quorin::testing::DocumentFrom;
using quorin::testing::IndicesOf;
using quorin::testing::kAnnotationKinds;
using quorin::testing::KindName;
using quorin::testing::KindUnderTest;
using quorin::testing::MaskIdsOf;
using quorin::testing::RecordOf;
using quorin::testing::WithElement;

using MaskIds = std::vector<std::optional<std::string>>;

// Works on its own copy of the name, so the caller's string stays as it was.
std::string Transformed(std::string name, int (*change)(int)) {
  for (char& c : name) {
    // The cast to unsigned char matters because std::tolower and std::toupper are undefined for
    // negative values other than EOF, and plain char may be signed.
    c = static_cast<char>(change(static_cast<unsigned char>(c)));
  }
  return name;
}

// The document is destroyed on return while the list lives on, so these tests rely on records that
// own their text and do not point into the XML tree.
AnnotationList ReadWith(const KindUnderTest& kind, const std::string& xml_template) {
  const pugi::xml_document document = DocumentFrom(WithElement(xml_template, kind.element));
  return kind.document_form(document);
}

class EveryAnnotationKind : public ::testing::TestWithParam<KindUnderTest> {};

TEST_P(EveryAnnotationKind, ElementWithOnlyAnIndexGivesEveryKeyOfTheKindEmpty) {
  const KindUnderTest& kind = GetParam();
  const AnnotationList records = ReadWith(kind, "<{K} Index=\"1\"/>");
  // ASSERT stops the test here, since records[0] below would be undefined on an empty list.
  ASSERT_EQ(records.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& entry : records[0]) {
    keys.push_back(entry.first);
  }
  // Comparing the names first makes a missing or extra key easy to see in the failure message; the
  // next check then covers the values.
  EXPECT_EQ(keys, kind.keys);
  EXPECT_EQ(records[0], RecordOf(kind.keys, {{"index", "1"}}));
}

TEST_P(EveryAnnotationKind, SelectsElementsOfExactlyItsNameAtAnyDepthInDocumentOrder) {
  const KindUnderTest& kind = GetParam();
  // A lambda without captures converts to the int (*)(int) parameter and avoids naming
  // std::tolower directly, which is overloaded once <locale> is included.
  const std::string lower = Transformed(kind.element, [](int c) { return std::tolower(c); });
  const std::string upper = Transformed(kind.element, [](int c) { return std::toupper(c); });
  // Elements to be selected have numbers as Index and the decoys have words, so a wrong match
  // names its cause in the failure. Element 5 lies inside element 4 and must follow it, so a
  // reader has to keep descending after a match. The prefixed ns:{K} counts as a different name.
  const std::string xml =
      "<Annotation>"
      "  <{K} Index=\"1\"/>"
      "  <Mask Index=\"9\"><{K} Index=\"2\"/></Mask>"
      "  <Study><Series><Group><{K} Index=\"3\"/></Group></Series></Study>"
      "  <Other><{K} Index=\"4\"><{K} Index=\"5\"/></{K}></Other>"
      "  <" +
      lower + " Index=\"lower\"/><" + upper +
      " Index=\"upper\"/>"
      "  <x{K} Index=\"prefixed\"/><{K}s Index=\"suffixed\"/><ns:{K} Index=\"namespaced\"/>"
      "  <Other {K}=\"attribute\">{K}</Other>"
      "  <!-- <{K} Index=\"comment\"/> -->"
      "  <Other><![CDATA[<{K} Index=\"cdata\"/>]]></Other>"
      "  <{K} Index=\"6\"/>"
      "</Annotation>";
  EXPECT_EQ(IndicesOf(ReadWith(kind, xml)),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

TEST_P(EveryAnnotationKind, DocumentWithoutTheKindGivesEmptyList) {
  const KindUnderTest& kind = GetParam();
  EXPECT_EQ(
      ReadWith(kind, "<Annotation><ImageInformation/><User/><Mask Index=\"1\"/></Annotation>"),
      AnnotationList{});
}

// An empty Index counts as missing, but a single space or "0" is a value. Of the five elements, a
// kind that needs an Index keeps the third and fourth; the other kinds keep all five, and the last
// one reads as "" because attribute names are case-sensitive.
TEST_P(EveryAnnotationKind, SkipsElementsWithoutIndexOnlyWhereTheKindNeedsOne) {
  const KindUnderTest& kind = GetParam();
  const std::vector<std::string> indices =
      IndicesOf(ReadWith(kind,
                         "<Annotation><{K}/><{K} Index=\"\"/><{K} Index=\" \"/><{K} Index=\"0\"/>"
                         "<{K} index=\"lower-case attribute\"/></Annotation>"));
  if (kind.needs_index) {
    EXPECT_EQ(indices, (std::vector<std::string>{" ", "0"}));
  } else {
    EXPECT_EQ(indices, (std::vector<std::string>{"", "", " ", "0", ""}));
  }
}

// Only the immediate parent counts. Element 3 has a Group between it and Mask 4, so it gets no
// mask_id; element 6 takes 6 from the inner Mask, and element 7, directly in the outer one, takes
// 5. Elements 4 and 5 get "" because their Mask has no Index or an empty one.
TEST_P(EveryAnnotationKind, TakesMaskIdFromADirectMaskParentOnlyWhereTheKindRecordsIt) {
  const KindUnderTest& kind = GetParam();
  const AnnotationList records = ReadWith(
      kind,
      "<Annotation>"
      "  <{K} Index=\"1\"/>"
      "  <Mask Index=\"3\"><{K} Index=\"2\"/></Mask>"
      "  <Mask Index=\"4\"><Group><{K} Index=\"3\"/></Group></Mask>"
      "  <Mask><{K} Index=\"4\"/></Mask>"
      "  <Mask Index=\"\"><{K} Index=\"5\"/></Mask>"
      "  <Mask Index=\"5\"><Mask Index=\"6\"><{K} Index=\"6\"/></Mask><{K} Index=\"7\"/></Mask>"
      "  <mask Index=\"7\"><{K} Index=\"8\"/></mask>"
      "  <Masks Index=\"8\"><{K} Index=\"9\"/></Masks>"
      "  <Group Index=\"9\" Mask=\"9\"><{K} Index=\"10\"/></Group>"
      "</Annotation>");
  // Checked for both sorts of kind, so that the ten mask entries below line up with the ten
  // elements.
  EXPECT_EQ(IndicesOf(records),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  if (kind.records_mask) {
    EXPECT_EQ(MaskIdsOf(records), (MaskIds{std::nullopt, "3", std::nullopt, "", "", "6", "5",
                                           std::nullopt, std::nullopt, std::nullopt}));
  } else {
    // Round brackets choose the constructor that makes ten copies of std::nullopt.
    EXPECT_EQ(MaskIdsOf(records), MaskIds(10, std::nullopt));
  }
}

// Here the Mask is the document element itself, with no Annotation around it, so the parent rule
// must not depend on a wrapper.
TEST_P(EveryAnnotationKind, ElementInARootMaskTakesItsIndexWhereTheKindRecordsIt) {
  const KindUnderTest& kind = GetParam();
  const AnnotationList records = ReadWith(kind, "<Mask Index=\"12\"><{K} Index=\"1\"/></Mask>");
  EXPECT_EQ(MaskIdsOf(records),
            MaskIds{kind.records_mask ? std::optional<std::string>("12") : std::nullopt});
}

// Reading must leave the document unchanged. The size check keeps two empty lists from passing as
// equal.
TEST_P(EveryAnnotationKind, ReadsTheSameDocumentAgainWithTheSameResult) {
  const KindUnderTest& kind = GetParam();
  const pugi::xml_document document =
      DocumentFrom(WithElement("<Annotation><Mask Index=\"2\"><{K} Index=\"1\" "
                               "Color=\"c\"/></Mask><{K} Index=\"3\"/></Annotation>",
                               kind.element));
  const AnnotationList first = kind.document_form(document);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(kind.document_form(document), first);
}

// KindName supplies the test name suffixes, which GoogleTest requires to be unique and free of
// special characters.
INSTANTIATE_TEST_SUITE_P(Kinds, EveryAnnotationKind, ::testing::ValuesIn(kAnnotationKinds),
                         KindName);

// One element of every kind side by side, each named by its Index: a reader
// takes only the element of its own name, never one whose name contains it
// ("Line" in "PolyLine", "Text" in "ArrowText").
TEST(AnnotationReaders, EachSelectsOnlyItsOwnElementName) {
  std::string xml = "<Annotation><Mask Index=\"Mask\"/>";
  for (const KindUnderTest& kind : kAnnotationKinds) {
    // WithElement fills both places, giving for example <Line Index="Line"/>, so a wrongly
    // selected element shows its own name in the result.
    xml += WithElement("<{K} Index=\"{K}\"/>", kind.element);
  }
  xml += "</Annotation>";
  const pugi::xml_document document = DocumentFrom(xml);
  for (const KindUnderTest& kind : kAnnotationKinds) {
    EXPECT_EQ(IndicesOf(kind.document_form(document)), std::vector<std::string>{kind.element})
        << kind.element;
  }
}

}  // namespace
