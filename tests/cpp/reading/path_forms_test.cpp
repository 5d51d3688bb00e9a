// Every reader's path form: the same result as its document form on the same
// file, the path on standard output once, and loading failures passed on
// unchanged.

#include <functional>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "reading/annotation_reading.h"
#include "reading_test_support.h"
#include "test_support.h"

namespace {

using quorin::testing::DataPath;
using quorin::testing::ScratchFolder;
using quorin::testing::StreamCapture;

using AnyResult = std::variant<AnnotationRecord, AnnotationList, AnnotationsByType>;

// One reader with both of its forms behind fixed signatures. The readers do not share a return
// type, so each result is wrapped in AnyResult and a single test body can compare them. Two
// variants are equal only when they hold the same alternative and equal values.
struct ReaderForms {
  const char* name;
  std::function<AnyResult(const std::string&)> path_form;
  std::function<AnyResult(const pugi::xml_document&)> document_form;
};

// GoogleTest finds this by argument-dependent lookup and shows the reader's name in messages
// instead of the bytes of the struct.
void PrintTo(const ReaderForms& forms, std::ostream* out) { *out << forms.name; }

// A reader's name is passed twice because it stands for two overloads: each parameter type picks
// the one whose argument fits. Result is deduced from both, so a reader whose forms returned
// different types would not compile here.
template <typename Result>
ReaderForms Forms(const char* name, Result (*path_form)(const std::string&),
                  Result (*document_form)(const pugi::xml_document&)) {
  // The function pointers are captured by value, so the callables stay valid after Forms returns
  // and when the test framework copies the struct.
  return {name, [path_form](const std::string& path) { return AnyResult(path_form(path)); },
          [document_form](const pugi::xml_document& document) {
            return AnyResult(document_form(document));
          }};
}

// A reader is covered by the PathForm tests only if it has a row here. The string also becomes
// part of the test name, so it must be unique and made of letters, digits or underscores.
const ReaderForms kReaders[] = {
    Forms("ParseImageInformation", ParseImageInformation, ParseImageInformation),
    Forms("ParseUserInformation", ParseUserInformation, ParseUserInformation),
    Forms("ParseLabelList", ParseLabelList, ParseLabelList),
    Forms("ParseRectangleAnnotations", ParseRectangleAnnotations, ParseRectangleAnnotations),
    Forms("ParseCircleAnnotations", ParseCircleAnnotations, ParseCircleAnnotations),
    Forms("ParseEllipseAnnotations", ParseEllipseAnnotations, ParseEllipseAnnotations),
    Forms("ParsePolygonAnnotations", ParsePolygonAnnotations, ParsePolygonAnnotations),
    Forms("ParseFreehandContourAnnotations", ParseFreehandContourAnnotations,
          ParseFreehandContourAnnotations),
    Forms("ParseMask", ParseMask, ParseMask),
    Forms("ParsePointObjectAnnotations", ParsePointObjectAnnotations, ParsePointObjectAnnotations),
    Forms("ParseRulerAnnotations", ParseRulerAnnotations, ParseRulerAnnotations),
    Forms("ParseLineAnnotations", ParseLineAnnotations, ParseLineAnnotations),
    Forms("ParsePolyLineAnnotations", ParsePolyLineAnnotations, ParsePolyLineAnnotations),
    Forms("ParseFreehandPolyLineAnnotations", ParseFreehandPolyLineAnnotations,
          ParseFreehandPolyLineAnnotations),
    Forms("ParseAngleAnnotations", ParseAngleAnnotations, ParseAngleAnnotations),
    Forms("ParseTextAnnotations", ParseTextAnnotations, ParseTextAnnotations),
    Forms("ParseArrowTextAnnotations", ParseArrowTextAnnotations, ParseArrowTextAnnotations),
    Forms("ParseCobbAngleAnnotations", ParseCobbAngleAnnotations, ParseCobbAngleAnnotations),
    Forms("ParseDeviationAnnotations", ParseDeviationAnnotations, ParseDeviationAnnotations),
    Forms("GetAllAnnotations", GetAllAnnotations, GetAllAnnotations),
};

class PathForm : public ::testing::TestWithParam<ReaderForms> {};

TEST_P(PathForm, GivesTheDocumentFormResultAndPrintsThePathOnce) {
  const std::string path = DataPath("all_kinds.xml");
  AnyResult from_path;
  {
    // The block ends this capture's lifetime before the second one is made on the same stream, so
    // the two never overlap.
    StreamCapture out(std::cout);
    from_path = GetParam().path_form(path);
    // The comparison is exact: a line feed after the path, or the path printed twice, would fail.
    EXPECT_EQ(out.Text(), path);
  }
  StreamCapture out(std::cout);
  const pugi::xml_document document = LoadXml(path);
  // Taken after loading and before reading, so whatever LoadXml prints is not blamed on the
  // document form. The last check then fails only if the text has grown since.
  const std::string printed_by_loading = out.Text();
  EXPECT_EQ(GetParam().document_form(document), from_path);
  EXPECT_EQ(out.Text(), printed_by_loading) << "the document form printed something";
}

// Calls the path form and checks the error text and the output. Only std::runtime_error is caught;
// an exception of an unrelated type leaves the function and fails the test.
void ExpectLoadFailure(const ReaderForms& forms, const std::string& path,
                       const std::string& message) {
  StreamCapture out(std::cout);
  try {
    forms.path_form(path);
    // ADD_FAILURE does not return, unlike FAIL, so the output is still checked when nothing was
    // thrown.
    ADD_FAILURE() << forms.name << " did not throw for " << path;
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), message);
  }
  // The path is expected although loading failed, so a reader has to print it before the error
  // leaves it.
  EXPECT_EQ(out.Text(), path);
}

TEST_P(PathForm, PassesOnTheLoaderErrorForAMissingFile) {
  ExpectLoadFailure(GetParam(), "/no/such/dir/annotation.xml",
                    "Failed to load xml file: File was not found");
}

TEST_P(PathForm, PassesOnTheLoaderErrorForAMalformedFile) {
  ExpectLoadFailure(GetParam(), DataPath("reading_malformed.xml"),
                    "Failed to load xml file: Start-end tags mismatch");
}

// The bytes before the NUL name a real fixture, which must not be the file read.
TEST_P(PathForm, PathWithANulNamesNoFile) {
  // The length 7 counts the NUL and the six characters of ".other". Without it the string would
  // end at the NUL, the path would be that of the fixture, and the reader would load it.
  ExpectLoadFailure(GetParam(), DataPath("all_kinds.xml") + std::string("\0.other", 7),
                    "Failed to load xml file: File was not found");
}

INSTANTIATE_TEST_SUITE_P(Readers, PathForm, ::testing::ValuesIn(kReaders),
                         [](const auto& info) { return std::string(info.param.name); });

// The file here is well-formed and loads, so the error comes from the reader and has no "Failed to
// load xml file" prefix. The path must have been printed by then all the same.
TEST(ParseUserInformationPathForm, FileWithoutUserFailsAfterPrintingThePath) {
  const ScratchFolder scratch;
  const std::string path = scratch.Write(
      "no_user.xml", "<Annotation><ImageInformation/><Rectangle Index=\"1\"/></Annotation>");
  StreamCapture out(std::cout);
  try {
    ParseUserInformation(path);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    // Both sides are C strings, so EXPECT_EQ would compare addresses; EXPECT_STREQ compares the
    // characters.
    EXPECT_STREQ(error.what(), "Invalid xml format");
  }
  EXPECT_EQ(out.Text(), path);
}

}  // namespace
