// The library against the plain XPath implementation in reference_readers,
// on a few hundred generated documents: every reader in both forms,
// GetAllAnnotations, the COCO builders and the whole COCO file, with what
// they write to the standard error stream and the failures they raise.

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "coco/coco_export.h"
#include "reading/annotation_reading.h"
#include "reference_readers.h"
#include "test_support.h"

namespace {

using quorin::testing::DocumentFrom;
using quorin::testing::StreamCapture;

// Element names: every kind and section, the parts they read, a near miss in
// lower case, and names that no reader knows.
// Rectangles, circles and polygons mostly come from Shape(), which gives them
// the points that the COCO export needs; here they are rare.
const std::vector<std::string> kKindNames = {"Rectangle",
                                             "Circle",
                                             "Ellipse",
                                             "Polygon",
                                             "FreehandContour",
                                             "PointObject",
                                             "Ellipse",
                                             "FreehandContour",
                                             "PointObject",
                                             "Ruler",
                                             "Line",
                                             "PolyLine",
                                             "Angle",
                                             "Text",
                                             "ArrowText",
                                             "CobbAngle",
                                             "Deviation",
                                             "FreehandPolyLine",
                                             "Ruler",
                                             "Line",
                                             "PolyLine",
                                             "FreehandPolyLine",
                                             "Angle",
                                             "Text",
                                             "ArrowText",
                                             "CobbAngle",
                                             "Deviation",
                                             "Mask",
                                             "Mask",
                                             "LabelList"};
// Repeats act as weights: Point is drawn three times in sixteen and Center twice. Text, PolyLine
// and Angle are kinds as well as parts, so these draws also nest annotations in one another.
const std::vector<std::string> kPartNames = {"Point",      "Point",    "Point",    "Points",
                                             "AxisPoints", "Center",   "Center",   "HeightPoint",
                                             "StartPoint", "EndPoint", "Position", "Content",
                                             "Text",       "PolyLine", "Angle",    "Label"};
// The kinds whose builders ShapesAppended runs: GetRectangles, GetCircles and GetPolygons.
const std::vector<std::string> kShapeNames = {"Rectangle", "Circle", "Polygon"};
// Header() may declare the first four. Nothing in the generator writes "unknown" as a LabelType,
// so a shape with that label has no entry in the category tables.
const std::vector<std::string> kLabels = {"nodule", "vessel", "lesion", "", "unknown"};
// Each entry is a pair that reads as two numbers, with signs, fractions and exponents among them,
// so a shape built from these has no flaw in its coordinates.
const std::vector<std::string> kGoodPoints = {"1,2",     "10,20",      "-5.25,7.5",    "100,100",
                                              "0.1,0.2", "1e3,2.5e-3", "33.333,66.667"};
// Section names such as ImageInformation and User are drawn here for nested elements, so they also
// turn up in places where a reader must not take them for the real section.
const std::vector<std::string> kOtherNames = {"Group",    "mask",  "rectangle", "ImageInformation",
                                              "FileName", "Width", "Height",    "User"};
// Index and Label are entered twice, which gives each 2 chances in 17 per draw against 1 for the
// others.
const std::vector<std::string> kAttributeNames = {"Index",
                                                  "Index",
                                                  "Color",
                                                  "Description",
                                                  "Label",
                                                  "Label",
                                                  "LabelColor",
                                                  "TextColor",
                                                  "ShadowColor",
                                                  "BackgroundColor",
                                                  "LabelType",
                                                  "LabelDetail",
                                                  "LabelDescription",
                                                  "UserID",
                                                  "Mode",
                                                  "State",
                                                  "Time"};
// These are pasted between double quotes as XML source, so a quote or an ampersand has to be
// written as an entity. The raw tab and line break put the parser's white-space handling to work,
// and the byte 0xff is valid nowhere in UTF-8, which makes a strict JSON dump throw.
const std::vector<std::string> kAttributeValues = {"",
                                                   "",
                                                   "7",
                                                   "12",
                                                   " spaced ",
                                                   "a &amp; b",
                                                   "tab\there",
                                                   "two\nlines",
                                                   "&#x41;&#233;",
                                                   "nodule",
                                                   "vessel",
                                                   "lesion",
                                                   "&quot;q&quot;",
                                                   "bad \xff byte"};
// Texts, good and bad numbers among them: empty and white-space-only text,
// CDATA, entities, line ends, comments and processing instructions (which the
// loader drops), out-of-range and unreadable tokens.
const std::vector<std::string> kTexts = {"1,2",
                                         "3,4",
                                         "10,20",
                                         "-5.25,7.5",
                                         " 1.5 , 2e1",
                                         "",
                                         "   ",
                                         "\n\t  ",
                                         "<![CDATA[5,6]]>",
                                         "<![CDATA[]]>",
                                         "<![CDATA[  ]]>",
                                         "x,4",
                                         "1e999",
                                         "3abc,4",
                                         "1,,2",
                                         "7,8,",
                                         ",9",
                                         "&lt;5&gt;",
                                         "a\r\nb",
                                         "0x1p3,inf",
                                         "nan,-0",
                                         "1e-400",
                                         "-.5,+.5",
                                         "12.75,-3.125",
                                         "1e308,1e308",
                                         "4,  ",
                                         "&#49;,&#50;",
                                         "100,100,90,100",
                                         "0,0,4,0,4,3",
                                         "0.30000000000000004,123456789.012345",
                                         "9007199254740993,-0.000000000000001",
                                         "+7.25,-0,-0.0",
                                         "1.,.5,007.50",
                                         "123456789012345,1234567890123456",
                                         "bad \xfe text",
                                         "<!--note-->5,6",
                                         "7,8<!--note-->9",
                                         "<?pi data?>1,2",
                                         "  <!-- -->  "};

// Writes random but repeatable XML: every choice is drawn from the one engine in random_, so a
// seed fixes the document for a given build. Adding, removing or reordering a draw changes
// everything after it, in every document. Another compiler or standard library may give other
// documents for the same seed, since the distributions and the order in which operands of + are
// evaluated are not fixed by the standard. A second call on the same generator goes on with the
// stream and gives a different document.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(unsigned seed) : random_(seed) {}

  // Header() leaves the Annotation element open, and the end tag here closes it; the other two
  // document makers do the same.
  std::string Document() { return Header() + Body() + "</Annotation>"; }

  // The shape of files of many short records: polygons in masks, freehand
  // contours, rectangles and rulers of 4 to 32 points, each with all its
  // attributes.
  std::string ShortRecordsDocument() {
    std::string xml = Header();
    // Counts groups, not records: a masked group holds three polygons, so a document has between
    // 20 and 180 records.
    const int count = Between(20, 60);
    for (int i = 0; i < count; ++i) {
      switch (Between(0, 3)) {
        case 0:
          xml += "<Mask Index=\"" + std::to_string(i) + "\" Color=\"#00FF00\">" +
                 ShortRecord("Polygon") + ShortRecord("Polygon") + ShortRecord("Polygon") +
                 "</Mask>";
          break;
        case 1:
          xml += ShortRecord("FreehandContour");
          break;
        case 2:
          xml += ShortRecord("Rectangle");
          break;
        // Between includes both ends, so this branch takes the value 3 and the four groups are
        // equally likely.
        default:
          xml += ShortRecord("Ruler");
      }
    }
    return xml + "</Annotation>";
  }

  // The shape of files of many shapes, each in a Mask of its own.
  std::string MaskedShapesDocument() {
    std::string xml = Header();
    const int count = Between(20, 60);
    for (int i = 0; i < count; ++i) {
      // Polygon is listed twice, so about half of the masked shapes are polygons and a quarter are
      // of each other kind.
      const char* const kinds[] = {"Polygon", "Polygon", "FreehandContour", "Rectangle"};
      xml += "<Mask Index=\"" + std::to_string(i) + "\" Color=\"#0000FF\">" +
             ShortRecord(kinds[Between(0, 3)]) + "</Mask>";
    }
    return xml + "</Annotation>";
  }

 private:
  // Returns the opening of a document, up to the end of the label list, with the Annotation
  // element still open. Image information is left out of about one document in five and the User
  // element of about three in twenty, so that readings of absent sections are compared too.
  std::string Header() {
    std::string xml = "<?xml version=\"1.0\"?>\n<Annotation>";
    if (Chance(0.8)) {
      xml += "<ImageInformation><FileName>" + Text() + "</FileName><Width>" + Text() +
             "</Width><Height>" + Text() + "</Height></ImageInformation>";
    }
    if (Chance(0.85)) {
      xml += "<User" + Attributes() + "/>";
    }
    xml += "<LabelList>";
    // Each label is left out one time in five, so even a shape labelled "nodule" sometimes has no
    // category. The empty label can be declared as well.
    for (const char* label : {"nodule", "vessel", "lesion", ""}) {
      if (Chance(0.8)) {
        // Attributes() may add a second LabelType. pugixml accepts repeated attributes and finds
        // the first by name, so the one written here stays in force.
        xml += std::string("<Label LabelType=\"") + label + "\"" + Attributes() + "/>";
      }
    }
    return xml + "</LabelList>";
  }

  // One to eight elements at depth 0, the children of Annotation.
  std::string Body() {
    std::string xml;
    const int count = Between(1, 8);
    for (int i = 0; i < count; ++i) {
      xml += Element(0);
    }
    return xml;
  }

  // Writes one record with a full set of attributes and a centre that is always a good pair. The
  // name decides the rest: a Ruler gets a start and an end point, a FreehandContour gets its
  // points inside a Points element, and any other name gets them as direct children.
  std::string ShortRecord(const std::string& name) {
    std::string xml = "<" + name + " Index=\"" + std::to_string(Between(0, 999)) + "\" Color=\"" +
                      OneOf(kAttributeValues) + "\" Description=\"" + OneOf(kAttributeValues) +
                      "\" Label=\"" + OneOf(kLabels) + "\"><Center>" + OneOf(kGoodPoints) +
                      "</Center>";
    if (name == "Ruler") {
      // Leaves before the point list is drawn, so a ruler uses up fewer random numbers than the
      // other kinds.
      return xml + "<StartPoint>" + OneOf(kGoodPoints) + "</StartPoint><EndPoint>" +
             OneOf(kGoodPoints) + "</EndPoint></Ruler>";
    }
    std::string points;
    const int count = Between(4, 32);
    for (int i = 0; i < count; ++i) {
      // One point in a hundred comes from kTexts instead. With 18 points on average, about one
      // record in six holds such a text, so most long lists are plain numbers and a few meet the
      // odd cases.
      points += "<Point>" + (Chance(0.99) ? OneOf(kGoodPoints) : Text()) + "</Point>";
    }
    if (name == "FreehandContour") points = "<Points>" + points + "</Points>";
    return xml + points + "</" + name + ">";
  }

  // True with the given probability. Even a result that is thrown away moves the engine on.
  bool Chance(double probability) { return std::bernoulli_distribution(probability)(random_); }
  // Both ends are included, and low must not be greater than high.
  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  template <typename T>
  const T& OneOf(const std::vector<T>& items) {
    // The list must not be empty: its highest index would be -1, below the low end of 0. The
    // reference stays valid as long as the list does, and the lists used here are constants of the
    // whole program.
    return items[static_cast<std::size_t>(Between(0, static_cast<int>(items.size()) - 1))];
  }

  // Raw XML source that goes in unescaped, since the entities, comments and CDATA sections in it
  // are meant for the parser.
  std::string Text() { return OneOf(kTexts); }

  // Starts each attribute with a space, so the result can follow an element name directly and is
  // "" when nothing was drawn.
  std::string Attributes() {
    std::string attributes;
    std::vector<std::string> used;
    const int count = Between(0, 5);
    for (int i = 0; i < count; ++i) {
      const std::string& name = OneOf(kAttributeNames);
      // A name drawn again is dropped, not replaced: draws of Index, Color, Index give two
      // attributes. The usual number is therefore a little below the 0 to 5 drawn.
      if (std::find(used.begin(), used.end(), name) != used.end()) {
        continue;
      }
      used.push_back(name);
      attributes += " " + name + "=\"" + OneOf(kAttributeValues) + "\"";
    }
    return attributes;
  }

  std::string Name(int depth) {
    // One draw decides the list. Below depth 0, values under 0.3 give a kind, those from there to
    // 0.85 a part, and the remaining 15 in 100 another name; at depth 0 it is always a kind.
    const double pick = std::uniform_real_distribution<double>(0, 1)(random_);
    if (depth == 0 || pick < 0.3) return OneOf(kKindNames);
    if (pick < 0.85) return OneOf(kPartNames);
    return OneOf(kOtherNames);
  }

  // A rectangle, circle or polygon as the export expects it, perhaps with one
  // flaw: a bad number, a missing point or centre, an unknown label.
  std::string Shape(int depth) {
    const std::string& name = OneOf(kShapeNames);
    // Index and Label come before Attributes(), so if those names are drawn again the values
    // written here are still the ones found first.
    std::string xml = "<" + name + " Index=\"" + std::to_string(Between(0, 99)) + "\" Label=\"" +
                      OneOf(kLabels) + "\"" + Attributes() + ">";
    if (Chance(0.9)) xml += "<Center>" + (Chance(0.9) ? OneOf(kGoodPoints) : Text()) + "</Center>";
    // Nine shapes in ten get 3 to 5 points. The tenth gets 0 to 2, too few for a polygon and
    // sometimes none at all.
    const int points = Chance(0.9) ? Between(3, 5) : Between(0, 2);
    for (int i = 0; i < points; ++i) {
      xml += "<Point>" + (Chance(0.93) ? OneOf(kGoodPoints) : Text()) + "</Point>";
    }
    // The depth limit keeps the recursion finite: Shape and Element call each other, and each call
    // goes at least one level down or ends.
    if (depth < 4 && Chance(0.2)) xml += Element(depth + 1);
    return xml + "</" + name + ">";
  }

  std::string Element(int depth) {
    // Near the top, three elements in ten are shapes for the export. Of these, 60 in 100 are pairs
    // inside a Mask, which gives both shapes a direct Mask parent, and the others stand alone.
    if (depth <= 1 && Chance(0.3)) {
      return Chance(0.6)
                 ? "<Mask" + Attributes() + ">" + Shape(depth + 1) + Shape(depth + 1) + "</Mask>"
                 : Shape(depth);
    }
    const std::string name = Name(depth);
    std::string xml = "<" + name + Attributes();
    // Nothing below depth 4 is written. The top level has up to five children and the levels under
    // it up to three, which keeps documents small enough to read when one fails.
    const int children = depth >= 4 ? 0 : Between(0, depth < 1 ? 5 : 3);
    // Childless elements come in two spellings, <Point/> here and <Point>text</Point> below, where
    // the text itself may be empty.
    if (children == 0 && Chance(0.3)) {
      return xml + "/>";
    }
    xml += ">";
    for (int i = 0; i < children; ++i) {
      // Text between child elements gives mixed content, so a reader sees an element's text split
      // by its children.
      xml += Chance(0.3) ? Text() : Element(depth + 1);
    }
    if (children == 0) {
      xml += Text();
    }
    return xml + "</" + name + ">";
  }

  // Copying the generator would copy this state, and both copies would then write the same
  // documents.
  std::mt19937 random_;
};

// What a call gave: its value as text, or the kind and message of its failure,
// and what it wrote to the standard error stream.
struct Outcome {
  // Left empty when the call threw.
  std::string value;
  // Empty when the call returned, so a failure with no value and a success with an empty value
  // still differ.
  std::string failure;
  std::string standard_error;
  // Compares all three fields: two calls that give the same value but write different warnings are
  // not equal.
  bool operator==(const Outcome& other) const {
    return value == other.value && failure == other.failure &&
           standard_error == other.standard_error;
  }
};

// GoogleTest prints both sides of a failed comparison through this, which it finds in the
// namespace of Outcome.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << "value: " << outcome.value << "\nfailure: " << outcome.failure
             << "\nstandard error: " << outcome.standard_error;
}

// The Text overloads turn each type of result into a string, so that one Outcome type serves them
// all. Map keys iterate in sorted order, so equal records always give equal text.
std::string Text(const std::map<std::string, std::string>& record) {
  std::string text = "{";
  for (const auto& [key, value] : record) {
    text += "\"" + key + "\": \"" + value + "\", ";
  }
  return text + "}";
}

// Keeps the order of the list: the same records in another order count as a difference.
std::string Text(const std::vector<std::map<std::string, std::string>>& list) {
  std::string text = "[";
  for (const auto& record : list) {
    text += Text(record) + ",\n";
  }
  return text + "]";
}

// Names every kind, also one with an empty list, so a missing key shows up as a difference.
std::string Text(
    const std::map<std::string, std::vector<std::map<std::string, std::string>>>& all) {
  std::string text;
  for (const auto& [key, list] : all) {
    text += key + ": " + Text(list) + "\n";
  }
  return text;
}

// Throws a JSON exception if a string holds invalid UTF-8, which OutcomeOf records as a failure of
// the call.
std::string Text(const nlohmann::ordered_json& json) { return json.dump(1); }

std::string Text(const std::vector<double>& values) {
  std::ostringstream text;
  // Seventeen significant digits tell any two different doubles apart: 0.1 prints as
  // 0.10000000000000001. The text also shows the sign of -0, which == would ignore, and gives NaN
  // the same text each time, where == would call it unequal to itself.
  text.precision(17);
  for (const double value : values) {
    text << value << ";";
  }
  return text.str();
}

// Runs a call and records how it ended, so that a library call and its reference can be compared
// even when both are meant to fail. An exception of a type not caught here passes through and
// fails the test. Classes derived from a caught type are recorded under the name of that base.
template <typename Call>
Outcome OutcomeOf(Call call) {
  Outcome outcome;
  StreamCapture error(std::cerr);
  // Standard output is captured but not recorded, because the path form prints the path it reads
  // and the reference, which works on a document, has no path to print.
  StreamCapture output(std::cout);
  try {
    // If the call throws, the assignment does not take place and value stays empty.
    outcome.value = call();
  } catch (const nlohmann::json::exception& failure) {
    // The exception class is common to json and ordered_json, so failures of the ordered documents
    // used here are caught too.
    outcome.failure = std::string("json: ") + failure.what();
  } catch (const std::out_of_range& failure) {
    outcome.failure = std::string("out_of_range: ") + failure.what();
  } catch (const std::invalid_argument& failure) {
    outcome.failure = std::string("invalid_argument: ") + failure.what();
  } catch (const std::runtime_error& failure) {
    outcome.failure = std::string("runtime_error: ") + failure.what();
  }
  outcome.standard_error = error.Text();
  return outcome;
}

using DocumentReader = AnnotationList (*)(const pugi::xml_document&);
using PathReader = AnnotationList (*)(const std::string&);
using ReferenceReader = reference::List (*)(const pugi::xml_document&);

// One reader in its two forms beside its reference. The member types pick the overload, which is
// why a table row can give the same function name twice.
struct ReaderPair {
  const char* name;
  DocumentReader document_form;
  PathReader path_form;
  ReferenceReader reference;
};

// The readers that return a list. Image information, user information and GetAllAnnotations have
// their own comparisons in CompareDocumentForms and ComparePathForms. A new list reader needs only
// a row here to be covered in both forms.
const std::vector<ReaderPair> kListReaders = {
    {"ParseLabelList", ParseLabelList, ParseLabelList, reference::ParseLabelList},
    {"ParseRectangleAnnotations", ParseRectangleAnnotations, ParseRectangleAnnotations,
     reference::ParseRectangleAnnotations},
    {"ParseCircleAnnotations", ParseCircleAnnotations, ParseCircleAnnotations,
     reference::ParseCircleAnnotations},
    {"ParseEllipseAnnotations", ParseEllipseAnnotations, ParseEllipseAnnotations,
     reference::ParseEllipseAnnotations},
    {"ParsePolygonAnnotations", ParsePolygonAnnotations, ParsePolygonAnnotations,
     reference::ParsePolygonAnnotations},
    {"ParseFreehandContourAnnotations", ParseFreehandContourAnnotations,
     ParseFreehandContourAnnotations, reference::ParseFreehandContourAnnotations},
    {"ParseMask", ParseMask, ParseMask, reference::ParseMask},
    {"ParsePointObjectAnnotations", ParsePointObjectAnnotations, ParsePointObjectAnnotations,
     reference::ParsePointObjectAnnotations},
    {"ParseRulerAnnotations", ParseRulerAnnotations, ParseRulerAnnotations,
     reference::ParseRulerAnnotations},
    {"ParseLineAnnotations", ParseLineAnnotations, ParseLineAnnotations,
     reference::ParseLineAnnotations},
    {"ParsePolyLineAnnotations", ParsePolyLineAnnotations, ParsePolyLineAnnotations,
     reference::ParsePolyLineAnnotations},
    {"ParseFreehandPolyLineAnnotations", ParseFreehandPolyLineAnnotations,
     ParseFreehandPolyLineAnnotations, reference::ParseFreehandPolyLineAnnotations},
    {"ParseAngleAnnotations", ParseAngleAnnotations, ParseAngleAnnotations,
     reference::ParseAngleAnnotations},
    {"ParseTextAnnotations", ParseTextAnnotations, ParseTextAnnotations,
     reference::ParseTextAnnotations},
    {"ParseArrowTextAnnotations", ParseArrowTextAnnotations, ParseArrowTextAnnotations,
     reference::ParseArrowTextAnnotations},
    {"ParseCobbAngleAnnotations", ParseCobbAngleAnnotations, ParseCobbAngleAnnotations,
     reference::ParseCobbAngleAnnotations},
    {"ParseDeviationAnnotations", ParseDeviationAnnotations, ParseDeviationAnnotations,
     reference::ParseDeviationAnnotations},
};

// Both category tables as the document's label list sets them, so that the
// shape builders can be called on their own.
void FillCategoryTables(const pugi::xml_document& document) {
  // Both tables are global and keep the entries of the document before, so they must be emptied
  // first or an old label would hide a failed lookup.
  CategoryIdTable.clear();
  reference::CategoryIdTable.clear();
  int id = 1;
  // Ids count from 1 in list order, and both tables are filled from the reference reading, so they
  // cannot differ from each other. A repeated LabelType takes the later id: the labels a, b, a
  // leave a at 3 and b at 2.
  for (const auto& label : reference::ParseLabelList(document)) {
    CategoryIdTable[label.at("LabelType")] = id;
    reference::CategoryIdTable[label.at("LabelType")] = id;
    ++id;
  }
}

// Takes the builders as arguments so that the library's and the reference's go through the same
// steps in the same order.
std::string ShapesAppended(
    void (*rectangles)(const pugi::xml_document&, nlohmann::ordered_json&, int&),
    void (*circles)(const pugi::xml_document&, nlohmann::ordered_json&, int&),
    void (*polygons)(const pugi::xml_document&, nlohmann::ordered_json&, int&),
    const pugi::xml_document& document) {
  // What the target holds and where the running id stands, also after a failure.
  nlohmann::ordered_json target = nlohmann::ordered_json::array();
  // Handed to all three builders by reference, so each one goes on from where the one before it
  // stopped.
  int next_id = 5;
  std::string failure;
  // Caught here and not left to OutcomeOf, which would lose the shapes that were appended before
  // the failure.
  try {
    rectangles(document, target, next_id);
    circles(document, target, next_id);
    polygons(document, target, next_id);
  } catch (const std::exception& error) {
    // typeid on the reference gives the type actually thrown. Its name may be unreadable, but it
    // is the same string on both sides, which is all the comparison needs.
    failure = std::string(typeid(error).name()) + ": " + error.what();
  }
  // Stands outside the try block: if an appended string is invalid UTF-8, the dump throws and the
  // whole outcome becomes that JSON failure.
  return Text(target) + "\nnext id " + std::to_string(next_id) + "\n" + failure;
}

// Reads the bytes unchanged. A file that cannot be opened gives "".
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process id keeps test processes that run side by side from using each other's files. Within
// one process the same name gives the same path for every document.
std::string TemporaryPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("quorin_differential_" + std::to_string(::getpid()) + "_" + name))
      .string();
}

// Reads one document with the library and with the reference and compares value, failure and
// warnings of each reader. The differences are not fatal, so one run shows every reader that
// disagrees.
void CompareDocumentForms(const pugi::xml_document& document) {
  EXPECT_EQ(OutcomeOf([&] { return Text(ParseImageInformation(document)); }),
            OutcomeOf([&] { return Text(reference::ParseImageInformation(document)); }))
      << "ParseImageInformation";
  EXPECT_EQ(OutcomeOf([&] { return Text(ParseUserInformation(document)); }),
            OutcomeOf([&] { return Text(reference::ParseUserInformation(document)); }))
      << "ParseUserInformation";
  for (const ReaderPair& reader : kListReaders) {
    EXPECT_EQ(OutcomeOf([&] { return Text(reader.document_form(document)); }),
              OutcomeOf([&] { return Text(reader.reference(document)); }))
        << reader.name;
  }
  EXPECT_EQ(OutcomeOf([&] { return Text(GetAllAnnotations(document)); }),
            OutcomeOf([&] { return Text(reference::GetAllAnnotations(document)); }))
      << "GetAllAnnotations";
}

void CompareNumbersAndCoco(const pugi::xml_document& document) {
  // Feeds every value of every record to ParsePoints, not only the points: colours, labels and
  // descriptions serve as input that is not a number list.
  for (const auto& [kind, list] : reference::GetAllAnnotations(document)) {
    for (const auto& record : list) {
      for (const auto& [key, value] : record) {
        const std::string& text = value;  // a structured binding cannot be captured in C++17
        // Stops at the first difference, which leaves this function only; the caller goes on and
        // checks for failures itself.
        ASSERT_EQ(OutcomeOf([&] { return Text(ParsePoints(text)); }),
                  OutcomeOf([&] { return Text(reference::ParsePoints(text)); }))
            << "ParsePoints of " << kind << " " << key << " \"" << text << "\"";
      }
    }
  }
  // Has to come before the builders below, which look up labels in these tables.
  FillCategoryTables(document);
  EXPECT_EQ(OutcomeOf([&] { return Text(GetMasks(document)); }),
            OutcomeOf([&] { return Text(reference::GetMasks(document)); }))
      << "GetMasks";
  EXPECT_EQ(OutcomeOf([&] { return Text(GetAnnotations(document)); }),
            OutcomeOf([&] { return Text(reference::GetAnnotations(document)); }))
      << "GetAnnotations";
  EXPECT_EQ(
      OutcomeOf([&] { return ShapesAppended(GetRectangles, GetCircles, GetPolygons, document); }),
      OutcomeOf([&] {
        return ShapesAppended(reference::GetRectangles, reference::GetCircles,
                              reference::GetPolygons, document);
      }))
      << "GetRectangles, GetCircles, GetPolygons";
}

// Compares the path forms with the reference reading of a document already in memory, so the
// document passed in must have been parsed from this same xml.
void ComparePathForms(const std::string& xml, const pugi::xml_document& document) {
  const std::string path = TemporaryPath("input.xml");
  const std::string output = TemporaryPath("output.json");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // first reader opens it. Binary mode keeps line ends and invalid bytes as they were generated.
  std::ofstream(path, std::ios::binary) << xml;
  EXPECT_EQ(OutcomeOf([&] { return Text(ParseImageInformation(path)); }),
            OutcomeOf([&] { return Text(reference::ParseImageInformation(document)); }))
      << "ParseImageInformation (path)";
  EXPECT_EQ(OutcomeOf([&] { return Text(ParseUserInformation(path)); }),
            OutcomeOf([&] { return Text(reference::ParseUserInformation(document)); }))
      << "ParseUserInformation (path)";
  for (const ReaderPair& reader : kListReaders) {
    EXPECT_EQ(OutcomeOf([&] { return Text(reader.path_form(path)); }),
              OutcomeOf([&] { return Text(reader.reference(document)); }))
        << reader.name << " (path)";
  }
  EXPECT_EQ(OutcomeOf([&] { return Text(GetAllAnnotations(path)); }),
            OutcomeOf([&] { return Text(reference::GetAllAnnotations(document)); }))
      << "GetAllAnnotations (path)";

  // The output path is the same for every document. Without this, a conversion that wrote nothing
  // would be compared with the file of an earlier run.
  std::remove(output.c_str());
  // A conversion that throws never reaches FileText, so its outcome holds the failure alone.
  const Outcome converted = OutcomeOf([&] {
    GenerateCOCOJson(path, output);
    return FileText(output);
  });
  // The reference receives the year and date as arguments, taken from the library's own functions
  // so that both sides carry the same ones. The file must match this dump byte for byte: four
  // spaces of indent, non-ASCII characters left as they are, no line break at the end, and a JSON
  // exception on invalid UTF-8.
  const Outcome expected = OutcomeOf([&] {
    return reference::BuildCOCODocument(document, GetCurrentYear(), GetCurrentDateFormatted())
        .dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  });
  EXPECT_EQ(converted, expected) << "GenerateCOCOJson";
  std::remove(output.c_str());
  std::remove(path.c_str());
}

// Every reading of the documents of seeds 1 to `documents` that `make` writes.
void CompareGeneratedDocuments(unsigned documents, std::string (DocumentGenerator::*make)()) {
  for (unsigned seed = 1; seed <= documents; ++seed) {
    // A new generator for each seed makes a document independent of the ones before it, so a
    // failing seed can be run alone.
    DocumentGenerator generator(seed);
    const std::string xml = (generator.*make)();
    // Adds the seed and the full XML to the message of any failure in this round of the loop.
    SCOPED_TRACE("document " + std::to_string(seed) + ":\n" + xml);
    const pugi::xml_document document = DocumentFrom(xml);
    CompareDocumentForms(document);
    CompareNumbersAndCoco(document);
    ComparePathForms(xml, document);
    // Also true after a fatal failure inside one of the functions above, since those return here
    // normally.
    if (::testing::Test::HasFailure()) {
      return;  // one document's differences are enough to read
    }
  }
}

// Uses seeds 1 to 300, the same documents that the last test of this file measures for coverage.
TEST(Differential, GeneratedDocumentsReadAsThePlainXPathReadingDoes) {
  CompareGeneratedDocuments(300, &DocumentGenerator::Document);
}

// Long runs of similar records with few flaws, where the generated documents above are small and
// irregular.
TEST(Differential, ShortRecordsDocumentsReadAsThePlainXPathReadingDoes) {
  CompareGeneratedDocuments(60, &DocumentGenerator::ShortRecordsDocument);
}

TEST(Differential, MaskedShapesDocumentsReadAsThePlainXPathReadingDoes) {
  CompareGeneratedDocuments(60, &DocumentGenerator::MaskedShapesDocument);
}

TEST(Differential, DeeplyNestedShapesReadAsThePlainXPathReadingDoes) {
  // Deep enough that the path forms take the subtree apart leaf by leaf.
  std::string xml = "<Annotation><User/><LabelList><Label LabelType=\"a\"/></LabelList>";
  std::string closing;
  // Builds 1500 nested elements. Depths 499, 999 and 1499 are Masks and the rest are Groups; five
  // polygons sit at depths 0, 300, 600, 900 and 1200, each directly in a Group.
  for (int depth = 0; depth < 1500; ++depth) {
    const char* name = depth % 500 == 499 ? "Mask" : "Group";
    xml += std::string("<") + name + " Index=\"" + std::to_string(depth) + "\">";
    if (depth % 300 == 0) {
      xml += "<Polygon Label=\"a\"><Point>1,2</Point><Point>3,4</Point></Polygon>";
    }
    // Put in front, so that the innermost element is closed first.
    closing = std::string("</") + name + ">" + closing;
  }
  // The rectangle lies in the innermost element, the Mask with Index 1499, and so has a direct
  // mask 1500 levels down. The circle follows all the end tags and is a child of Annotation, which
  // shows whether reading goes on correctly after the deep part.
  xml +=
      "<Rectangle Label=\"a\"><Point>0,0</Point><Point>4,0</Point><Point>4,3</Point></Rectangle>" +
      closing + "<Circle Label=\"a\"><Center>5,5</Center><Point>3,5</Point></Circle></Annotation>";
  const pugi::xml_document document = DocumentFrom(xml);
  ComparePathForms(xml, document);
}

// Kinds that collect from below their containers ("PolyLine//Point"), nested
// in each other: an element below a nested container belongs to every
// container around it.
TEST(Differential, NestedContainerKindsReadAsThePlainXPathReadingDoes) {
  // In the first document the PolyLine of CobbAngle 1 has 1,1 and 4,4 as children and 2,2 and 3,3
  // inside CobbAngle 2, so all four points lie below it. An empty Center before a filled one,
  // several containers of one kind and containers nested in their own kind are covered as well.
  std::vector<std::string> documents = {
      "<A><CobbAngle Index=\"1\"><PolyLine><Point>1,1</Point><CobbAngle Index=\"2\"><PolyLine>"
      "<Center>c2</Center><Point>2,2</Point></PolyLine><Angle><Point>3,3</Point></Angle>"
      "</CobbAngle><Point>4,4</Point></PolyLine><Angle><Center/><Center>late</Center></Angle>"
      "</CobbAngle></A>",
      "<A><CobbAngle><PolyLine Index=\"p\"><Point>1,1</Point></PolyLine><PolyLine><Group>"
      "<Center>second</Center></Group></PolyLine><Angle Index=\"a\"><Deviation><Angle>"
      "<Point>5,5</Point><Center>d</Center></Angle></Deviation></Angle></CobbAngle></A>",
      "<A><FreehandContour Index=\"1\"><Points><Point>0,0</Point><Points><Point>1,1</Point>"
      "</Points><FreehandContour Index=\"2\"><Points><Point>2,2</Point></Points>"
      "</FreehandContour></Points><Points><Point>3,3</Point></Points></FreehandContour>"
      "<FreehandPolyLine><Points><FreehandPolyLine><Points><Point>9,9</Point></Points>"
      "</FreehandPolyLine></Points></FreehandPolyLine></A>",
      "<A><Ellipse Index=\"1\"><AxisPoints><Ellipse Index=\"2\"><AxisPoints><Point>1,0</Point>"
      "</AxisPoints><Points><Point>2,0</Point></Points></Ellipse></AxisPoints><Points><Point/>"
      "<Point>3,0</Point></Points></Ellipse></A>"};
  // Fifty levels, alternating containers, with points and centres here and there.
  std::string deep = "<A>";
  std::string closing;
  for (int level = 0; level < 50; ++level) {
    // The periods 2, 3, 4 and 7 run against each other, so points and centres fall into changing
    // pairs of kind and container. Level 24 meets several at once: a CobbAngle with an Angle that
    // holds the point 24,0 and the centre 24.
    const char* kind = level % 2 == 0 ? "CobbAngle" : "Deviation";
    const char* container = level % 3 == 0 ? "Angle" : "PolyLine";
    deep +=
        std::string("<") + kind + " Index=\"" + std::to_string(level) + "\"><" + container + ">";
    if (level % 4 == 0) deep += "<Point>" + std::to_string(level) + ",0</Point>";
    if (level % 7 == 3) deep += "<Center>" + std::to_string(level) + "</Center>";
    closing = std::string("</") + container + "></" + kind + ">" + closing;
  }
  // Every point lies below all the containers opened before it, so the container at level 0 has
  // the points of all fifty levels beneath it.
  documents.push_back(deep + closing + "</A>");
  for (const std::string& xml : documents) {
    SCOPED_TRACE(xml);
    const pugi::xml_document document = DocumentFrom(xml);
    CompareDocumentForms(document);
    ComparePathForms(xml, document);
  }
}

// A caller's document may hold processing instructions (parse_pi). The
// relative queries "Point" and "Center" select elements only, while a child
// looked up by name may be an instruction of that name.
TEST(Differential, DocumentsWithProcessingInstructionsReadAsThePlainXPathReadingDoes) {
  // Names that readers look up, so that an instruction can be mistaken for the element. Point and
  // Center are entered twice and are drawn more often.
  const std::vector<std::string> names = {
      "Point",    "Center",  "Points", "AxisPoints", "HeightPoint", "StartPoint", "EndPoint",
      "Position", "Content", "Text",   "PolyLine",   "Angle",       "Mask",       "Rectangle",
      "Circle",   "Polygon", "Point",  "Center",     "Label",       "LabelList"};
  for (unsigned seed = 1; seed <= 100; ++seed) {
    // An engine of its own, so the choice of where to insert does not disturb the draws that shape
    // the document.
    std::mt19937 random(seed);
    std::string xml;
    // Every '>' of a generated document ends a tag, a comment, a CDATA
    // section or an instruction: one may follow it.
    for (const char c : DocumentGenerator(seed).Document()) {
      xml += c;
      // About three in ten are followed by an instruction, so <Point>1,2</Point> may become
      // <Point><?Point 9,9?>1,2</Point>. A 9,9 that reaches a record came from an instruction.
      if (c == '>' && std::bernoulli_distribution(0.3)(random)) {
        xml += "<?" + names[random() % names.size()] + " 9,9?>";
      }
    }
    SCOPED_TRACE("document " + std::to_string(seed) + ":\n" + xml);
    pugi::xml_document document;
    // parse_default drops processing instructions, so parse_pi has to be added. The path forms are
    // not compared here, since they load the file themselves and take no such option.
    ASSERT_TRUE(document.load_string(xml.c_str(), pugi::parse_default | pugi::parse_pi));
    CompareDocumentForms(document);
    CompareNumbersAndCoco(document);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(Differential, GeneratedDocumentsExerciseEveryKindAndFailure) {
  // Keeps the generator honest: the documents above must reach every kind,
  // mask membership, bad numbers and each failure of the COCO export.
  std::map<std::string, int> records;
  int with_mask = 0, conversions = 0, label_failures = 0, coordinate_failures = 0, no_user = 0;
  int bad_numbers = 0, encoding_failures = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    // The same seeds and the same maker as the first test of generated documents, so the counts
    // hold for what that test reads.
    const pugi::xml_document document = DocumentFrom(DocumentGenerator(seed).Document());
    for (const auto& [kind, list] : reference::GetAllAnnotations(document)) {
      // The += creates the entry even for an empty list, so a kind in the map that is never
      // generated ends at 0 and fails below.
      records[kind] += static_cast<int>(list.size());
      for (const auto& record : list) with_mask += static_cast<int>(record.count("mask_id"));
    }
    // Only the way the export ends matters here, so the year and date are fixed placeholders.
    const Outcome outcome =
        OutcomeOf([&] { return reference::BuildCOCODocument(document, "y", "d").dump(); });
    // Each comparison adds 0 or 1. An export ends in one way, so a document counts as a conversion
    // or as one failure, not both.
    conversions += outcome.failure.empty();
    // rfind with position 0 can match only at the start, which makes this a test for the prefix
    // that OutcomeOf writes.
    label_failures += outcome.failure.rfind("out_of_range", 0) == 0;
    coordinate_failures += outcome.failure.rfind("invalid_argument", 0) == 0;
    no_user += outcome.failure == "runtime_error: Invalid xml format";
    encoding_failures += outcome.failure.find("invalid UTF-8") != std::string::npos;
    // Counts documents that wrote a warning, whether or not the export then failed, so it may
    // overlap with the counts above.
    bad_numbers += !outcome.standard_error.empty();
  }
  // The limits are floors far below 300 documents' worth, so small changes to the generator pass
  // while one that loses a kind or a failure does not.
  for (const auto& [kind, count] : records) {
    EXPECT_GE(count, 20) << kind;
  }
  EXPECT_GE(with_mask, 20);
  EXPECT_GE(conversions, 20);
  EXPECT_GE(label_failures, 10);
  EXPECT_GE(coordinate_failures, 10);
  EXPECT_GE(no_user, 10);
  EXPECT_GE(bad_numbers, 20);
  EXPECT_GE(encoding_failures, 3);
}

}  // namespace
