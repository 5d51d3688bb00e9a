/*
 * Checks how the image section, the user entry and the label lists are read from a parsed XML
 * document. Each table row is parsed into a pugixml document, passed to one reader, and the whole
 * result is compared, so an extra or absent key fails as well as a wrong value. The three readers
 * treat absence differently: a missing image section gives a record of empty strings, a missing
 * user throws, and a missing label list gives an empty list. Image values come from child
 * elements, while user and label values come from attributes.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "reading/annotation_reading.h"
#include "reading_test_support.h"
#include "test_support.h"

namespace {

using quorin::testing::DocumentFrom;

// One row for the readers that return a single record. The XML is kept in the row so that a
// failure message can show the input next to the differing records.
struct RecordCase {
  // Becomes part of the test name, so it may hold only letters, digits and underscores and must be
  // unique within its table. The pointer is not owned; the rows use string literals, which live
  // for the whole run.
  const char* name;
  std::string xml;
  // Left as {} in the rows that expect an exception, because a call that throws returns no record
  // to compare.
  AnnotationRecord expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of RecordCase. Without it the parameter would be printed as raw bytes, which is unreadable in
// test listings and failure output.
void PrintTo(const RecordCase& record_case, std::ostream* out) { *out << record_case.name; }

// Replaces GoogleTest's default numeric suffixes, so a failing row is found by name and keeps that
// name when rows are added or moved.
std::string RecordCaseName(const ::testing::TestParamInfo<RecordCase>& info) {
  return info.param.name;
}

// Takes the values in the order file name, width, height, although the record below lists height
// before width. All three are strings, so swapped arguments compile; Image("", "", "512") expects
// a height of 512.
AnnotationRecord Image(const std::string& file_name, const std::string& width,
                       const std::string& height) {
  // All three keys are present even when their values are empty, so a reader that left out a
  // missing field would not compare equal.
  return {{"file_name", file_name}, {"height", height}, {"width", width}};
}

class ImageInformation : public ::testing::TestWithParam<RecordCase> {};

// Streaming the XML after the comparison adds the input to the message, which is printed only on
// failure.
TEST_P(ImageInformation, ReadsTheFirstSection) {
  const pugi::xml_document document = DocumentFrom(GetParam().xml);
  EXPECT_EQ(ParseImageInformation(document), GetParam().expected) << GetParam().xml;
}

// The section is chosen first and its fields are read afterwards, with no return to a later
// section: an empty first section hides a filled second one, and a nested section's Height of 3
// does not fill the outer record. Within the chosen section the search is more lenient, since an
// empty or white-space-only child is passed over. Height children that are empty, 512 and 1024
// therefore give "512". Only direct children count, names match by case, and text that is not
// blank keeps its outer spaces, with no check that a width is a number.
INSTANTIATE_TEST_SUITE_P(
    Documents, ImageInformation,
    ::testing::Values(
        RecordCase{"FullSection",
                   "<Annotation><ImageInformation><FileName>slice.png</FileName><Width>640</Width>"
                   "<Height>480</Height></ImageInformation></Annotation>",
                   Image("slice.png", "640", "480")},
        RecordCase{"ChildOrderDoesNotMatter",
                   "<ImageInformation><Height>2</Height><Width>1</Width><FileName>f</FileName></"
                   "ImageInformation>",
                   Image("f", "1", "2")},
        RecordCase{"NoSection", "<Annotation><User UserID=\"u\"/></Annotation>", Image("", "", "")},
        RecordCase{"EmptySection", "<Annotation><ImageInformation/></Annotation>",
                   Image("", "", "")},
        RecordCase{"MissingChildren", "<ImageInformation><Width>640</Width></ImageInformation>",
                   Image("", "640", "")},
        RecordCase{"SectionAtAnyDepth",
                   "<Annotation><Study><Series><ImageInformation><FileName>deep.png</FileName>"
                   "</ImageInformation></Series></Study></Annotation>",
                   Image("deep.png", "", "")},
        RecordCase{
            "FirstOfTwoSections",
            "<Annotation><ImageInformation><FileName>first.png</FileName></ImageInformation>"
            "<ImageInformation><FileName>second.png</FileName><Width>9</Width></ImageInformation>"
            "</Annotation>",
            Image("first.png", "", "")},
        RecordCase{
            "EmptyFirstSectionHidesTheSecond",
            "<Annotation><ImageInformation/><ImageInformation><FileName>second.png</FileName>"
            "</ImageInformation></Annotation>",
            Image("", "", "")},
        RecordCase{"NestedSectionAfterOuterOneInDocumentOrder",
                   "<ImageInformation><Width>1</Width><ImageInformation><Width>2</Width>"
                   "<Height>3</Height></ImageInformation></ImageInformation>",
                   Image("", "1", "")},
        RecordCase{"FirstTextAmongAllChildrenOfTheName",
                   "<ImageInformation><Height/><Height>512</Height><Height>1024</Height></"
                   "ImageInformation>",
                   Image("", "", "512")},
        RecordCase{"WhiteSpaceOnlyChildDoesNotHideALaterOne",
                   "<ImageInformation><Width>  </Width><Width>640</Width></ImageInformation>",
                   Image("", "640", "")},
        RecordCase{"WhiteSpaceOnlyReadsEmpty",
                   "<ImageInformation><Width>  \n </Width></ImageInformation>", Image("", "", "")},
        RecordCase{
            "CdataFileName",
            "<ImageInformation><FileName><![CDATA[a&b <1>.png]]></FileName></ImageInformation>",
            Image("a&b <1>.png", "", "")},
        RecordCase{"ValuesVerbatim",
                   "<ImageInformation><FileName> a &amp; b.png </FileName><Width>wide</Width>"
                   "<Height>-1.5</Height></ImageInformation>",
                   Image(" a & b.png ", "wide", "-1.5")},
        RecordCase{"GrandchildNotRead",
                   "<ImageInformation><Size><Width>640</Width></Size></ImageInformation>",
                   Image("", "", "")},
        RecordCase{
            "ChildrenOutsideTheSectionNotRead",
            "<Annotation><Width>640</Width><ImageInformation/><FileName>x</FileName></Annotation>",
            Image("", "", "")},
        RecordCase{"NamesAreCaseSensitive",
                   "<Annotation><imageinformation><FileName>a</FileName></imageinformation>"
                   "<ImageInformation><filename>b</filename><WIDTH>1</WIDTH></ImageInformation></"
                   "Annotation>",
                   Image("", "", "")}),
    RecordCaseName);

// The argument order is user id, mode, state, time, which differs from the order of the keys in
// the record. Because all are strings, a mix-up shows only as a failing comparison.
AnnotationRecord User(const std::string& user_id, const std::string& mode, const std::string& state,
                      const std::string& time) {
  return {{"mode", mode}, {"state", state}, {"time", time}, {"user_id", user_id}};
}

class UserInformation : public ::testing::TestWithParam<RecordCase> {};

// These rows all contain a User element, since the reader throws without one; such inputs belong
// to the next suite.
TEST_P(UserInformation, ReadsTheFirstUser) {
  const pugi::xml_document document = DocumentFrom(GetParam().xml);
  EXPECT_EQ(ParseUserInformation(document), GetParam().expected) << GetParam().xml;
}

INSTANTIATE_TEST_SUITE_P(
    Documents, UserInformation,
    ::testing::Values(
        RecordCase{"AllAttributes",
                   "<Annotation><User UserID=\"reader-3\" Mode=\"Edit\" State=\"Done\" "
                   "Time=\"2026-05-06 07:08:09\"/></Annotation>",
                   User("reader-3", "Edit", "Done", "2026-05-06 07:08:09")},
        RecordCase{"NoAttributes", "<Annotation><User/></Annotation>", User("", "", "", "")},
        RecordCase{"SomeAttributes", "<User Mode=\"View\"/>", User("", "View", "", "")},
        RecordCase{"FirstOfTwoUsers",
                   "<Annotation><User UserID=\"a\"/><User UserID=\"b\" Mode=\"m\"/></Annotation>",
                   User("a", "", "", "")},
        RecordCase{"UserAtAnyDepth",
                   "<Annotation><ImageInformation><Owner><User "
                   "UserID=\"deep\"/></Owner></ImageInformation>"
                   "</Annotation>",
                   User("deep", "", "", "")},
        RecordCase{"ChildElementsNotRead", "<User><UserID>x</UserID><Mode>m</Mode></User>",
                   User("", "", "", "")},
        RecordCase{"AttributeNamesAreCaseSensitive",
                   "<User userid=\"a\" USERID=\"b\" mode=\"m\" UserId=\"c\"/>",
                   User("", "", "", "")},
        RecordCase{"ValuesVerbatim",
                   "<User UserID=\" 7 \" Mode=\"&lt;edit&gt;\" State=\"\" Time=\"yesterday\"/>",
                   User(" 7 ", "<edit>", "", "yesterday")}),
    RecordCaseName);

// Kept apart from UserInformation because the expected outcome is an exception, which needs a
// different test body, though the row type is the same.
class UserInformationMissing : public ::testing::TestWithParam<RecordCase> {};

TEST_P(UserInformationMissing, ThrowsInvalidXmlFormat) {
  const pugi::xml_document document = DocumentFrom(GetParam().xml);
  try {
    // The returned record is dropped on purpose; only the exception matters here.
    ParseUserInformation(document);
    // Reached only if the call returned normally. FAIL records a fatal failure and leaves the test
    // body, so the handler below is not what reports a missing exception.
    FAIL() << "no exception for " << GetParam().xml;
  } catch (const std::runtime_error& error) {
    // Compares the characters, not the pointers, and makes the exact wording part of the contract.
    // Changing the message in the reader breaks this test.
    EXPECT_STREQ(error.what(), "Invalid xml format");
  }
}

// Each input has something close to a User element without being one: a lower-case user, an
// attribute called User, and elements whose names merely begin with User. A reader that ignored
// case or matched by prefix would return a record instead of throwing.
INSTANTIATE_TEST_SUITE_P(
    Documents, UserInformationMissing,
    ::testing::Values(
        RecordCase{"NoUser", "<Annotation><ImageInformation/></Annotation>", {}},
        RecordCase{"OnlyLowerCaseUser", "<Annotation><user UserID=\"a\"/></Annotation>", {}},
        RecordCase{
            "OnlyAUserAttribute", "<Annotation User=\"a\"><Users/><UserInfo/></Annotation>", {}}),
    RecordCaseName);

// Covers a document with no root element at all, which the table rows above do not, as each of
// them parses some XML.
TEST(ParseUserInformation, EmptyDocumentThrowsInvalidXmlFormat) {
  const pugi::xml_document document;
  // EXPECT_THROW checks the type but gives no access to the message, so the inner handler checks
  // the text first and then passes the exception on.
  EXPECT_THROW(
      {
        try {
          ParseUserInformation(document);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "Invalid xml format");
          // Without this rethrow the block would end normally and EXPECT_THROW would report that
          // nothing was thrown.
          throw;
        }
      },
      std::runtime_error);
}

// Same layout as RecordCase, but with a list as the expected result, so order and number of
// records are compared too.
struct ListCase {
  const char* name;
  std::string xml;
  AnnotationList expected;
};

void PrintTo(const ListCase& list_case, std::ostream* out) { *out << list_case.name; }

// The defaults let rows about order or nesting state just the type. Arguments are positional, so a
// row that needs a color but no detail passes an empty string between them, as in Label(" mass &
// cyst ", "", "red").
AnnotationRecord Label(const std::string& type, const std::string& detail = "",
                       const std::string& color = "", const std::string& description = "") {
  // These keys are spelled like the XML attributes, unlike the lower-case keys of the image and
  // user records.
  return {{"LabelColor", color},
          {"LabelDescription", description},
          {"LabelDetail", detail},
          {"LabelType", type}};
}

// Needs its own fixture because the parameter type is ListCase rather than RecordCase.
class LabelList : public ::testing::TestWithParam<ListCase> {};

TEST_P(LabelList, ReadsTheDirectLabelsOfEveryList) {
  const pugi::xml_document document = DocumentFrom(GetParam().xml);
  EXPECT_EQ(ParseLabelList(document), GetParam().expected) << GetParam().xml;
}

// Lists are taken in document order and each contributes its direct Label children before the next
// list starts. A list nested between labels "a" and "c" therefore comes last: a, c, inner. Labels
// in a Group or outside a list are skipped. A Label without usable attributes still counts, so
// {Label("")} expects one record of empty strings, whereas {} expects none. The name generator at
// the end is a lambda because RecordCaseName accepts only RecordCase parameters, and it builds a
// std::string because GoogleTest requires that return type.
INSTANTIATE_TEST_SUITE_P(
    Documents, LabelList,
    ::testing::Values(
        ListCase{"AllAttributes",
                 "<Annotation><LabelList><Label LabelType=\"cyst\" LabelDetail=\"simple\" "
                 "LabelColor=\"#00FF00\" LabelDescription=\"Cyst\"/></LabelList></Annotation>",
                 {Label("cyst", "simple", "#00FF00", "Cyst")}},
        ListCase{"LabelWithoutAttributes", "<LabelList><Label/></LabelList>", {Label("")}},
        ListCase{"LabelsInDocumentOrder",
                 "<LabelList><Label LabelType=\"b\"/><Label LabelType=\"a\"/><Label "
                 "LabelType=\"c\"/></LabelList>",
                 {Label("b"), Label("a"), Label("c")}},
        ListCase{"NoList", "<Annotation><Rectangle Label=\"mass\"/></Annotation>", {}},
        ListCase{"EmptyList", "<Annotation><LabelList/></Annotation>", {}},
        ListCase{"ListAtAnyDepth",
                 "<Annotation><Setup><LabelList><Label "
                 "LabelType=\"deep\"/></LabelList></Setup></Annotation>",
                 {Label("deep")}},
        ListCase{
            "TwoListsOneAfterTheOther",
            "<Annotation><LabelList><Label LabelType=\"a\"/><Label LabelType=\"b\"/></LabelList>"
            "<LabelList><Label LabelType=\"c\"/><Label LabelType=\"d\"/></LabelList></Annotation>",
            {Label("a"), Label("b"), Label("c"), Label("d")}},
        ListCase{
            "NestedListAfterAllLabelsOfTheOuterOne",
            "<LabelList><Label LabelType=\"a\"/><LabelList><Label LabelType=\"inner\"/></LabelList>"
            "<Label LabelType=\"c\"/></LabelList>",
            {Label("a"), Label("c"), Label("inner")}},
        ListCase{"DeeperLabelNotRead",
                 "<LabelList><Group><Label LabelType=\"deep\"/></Group><Label "
                 "LabelType=\"direct\"/></LabelList>",
                 {Label("direct")}},
        ListCase{"LabelOutsideAListNotRead",
                 "<Annotation><Label LabelType=\"loose\"/><LabelList/></Annotation>",
                 {}},
        ListCase{"OtherChildrenIgnored",
                 "<LabelList><label LabelType=\"lower\"/><Labels LabelType=\"x\"/>text"
                 "<Label LabelType=\"kept\"/></LabelList>",
                 {Label("kept")}},
        ListCase{"AttributeNamesAreCaseSensitive",
                 "<LabelList><Label labeltype=\"a\" LabelTYPE=\"b\" Type=\"c\"/></LabelList>",
                 {Label("")}},
        ListCase{
            "ValuesVerbatim",
            "<LabelList><Label LabelType=\" mass &amp; cyst \" LabelColor=\"red\"/></LabelList>",
            {Label(" mass & cyst ", "", "red")}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
