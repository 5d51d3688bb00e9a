#pragma once

// What each fuzz harness does with one input. The harnesses call these from
// LLVMFuzzerTestOneInput, and the regression test replays every saved input
// through the same functions, so an input that once failed keeps being
// checked by the ordinary test run.
//
// Each function lets through only the failures that the library documents
// for bad content; anything else (another exception, a broken invariant)
// leaves as an exception, which libFuzzer reports as a crash and GoogleTest
// as a failure.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "coco/coco_export.h"
#include "core/json_text.h"
#include "dataset/coco_dataset.h"
#include "dataset/polygon_checks.h"
#include "reading/annotation_reading.h"
#include "reading/internal/numbers.h"
#include "test_support.h"
#include "writing/annotation_writing.h"

namespace quorin::fuzzing {

inline void Require(bool condition, const char* what) {
  if (!condition) {
    throw std::logic_error(std::string("fuzz invariant broken: ") + what);
  }
}

// The same parse as LoadXml, from memory instead of a file.
inline bool LoadDocument(const std::uint8_t* data, std::size_t size, pugi::xml_document& document) {
  return static_cast<bool>(
      document.load_buffer(data, size, pugi::parse_default, pugi::encoding_auto));
}

inline bool IsMessage(const std::exception& error, const char* message) {
  return std::strcmp(error.what(), message) == 0;
}

using KindReader = AnnotationList (*)(const pugi::xml_document&);

// Each kind's document-form reader, in the order of the kind table: a test
// holds the names to the table's, so a kind added there and not here fails.
inline const std::vector<std::pair<std::string, KindReader>>& KindReaders() {
  static const std::vector<std::pair<std::string, KindReader>>& readers =
      *new std::vector<std::pair<std::string, KindReader>>{
          {"Rectangle", &ParseRectangleAnnotations},
          {"Circle", &ParseCircleAnnotations},
          {"Ellipse", &ParseEllipseAnnotations},
          {"Polygon", &ParsePolygonAnnotations},
          {"FreehandContour", &ParseFreehandContourAnnotations},
          {"PolyLine", &ParsePolyLineAnnotations},
          {"FreehandPolyLine", &ParseFreehandPolyLineAnnotations},
          {"PointObject", &ParsePointObjectAnnotations},
          {"Ruler", &ParseRulerAnnotations},
          {"Text", &ParseTextAnnotations},
          {"ArrowText", &ParseArrowTextAnnotations},
          {"Line", &ParseLineAnnotations},
          {"Angle", &ParseAngleAnnotations},
          {"CobbAngle", &ParseCobbAngleAnnotations},
          {"Deviation", &ParseDeviationAnnotations}};
  return readers;
}

// Every document-form reader, and GetAllAnnotations, which must give each
// kind exactly the list that the kind's own reader gives.
inline void ReadEveryKind(const std::uint8_t* data, std::size_t size) {
  pugi::xml_document document;
  if (!LoadDocument(data, size, document)) {
    return;
  }
  ParseImageInformation(document);
  try {
    ParseUserInformation(document);
  } catch (const std::runtime_error& error) {
    Require(IsMessage(error, "Invalid xml format"), "user reader failed with another message");
  }
  ParseLabelList(document);
  ParseMask(document);

  const AnnotationsByType all = GetAllAnnotations(document);
  Require(all.size() == KindReaders().size(), "GetAllAnnotations does not hold every kind");
  for (const auto& [name, reader] : KindReaders()) {
    const auto found = all.find(name);
    Require(found != all.end(), "GetAllAnnotations lacks a kind");
    Require(found->second == reader(document), "GetAllAnnotations differs from the kind's reader");
  }
}

// The exception as the two conversions must agree on it: type and message.
inline std::string Described(const std::exception& error) {
  return std::string(typeid(error).name()) + ": " + error.what();
}

// The COCO text without the two clock values, which each conversion reads
// for itself and which differ when the two readings straddle midnight.
inline std::string WithoutClockLines(const std::string& text) {
  std::istringstream lines(text);
  std::string kept;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("        \"year\": ", 0) != 0 &&
        line.rfind("        \"date_created\": ", 0) != 0) {
      kept += line;
      kept += '\n';
    }
  }
  return kept;
}

// A folder of the process's own for the files of the file-based harnesses,
// made once, reused by every input and removed at exit.
inline const std::string& ScratchFolder() {
  static const quorin::testing::ScratchFolder folder;
  static const std::string path = folder.Path();
  return path;
}

// Writes the input to the scratch folder's file `name`.
inline std::string InputFile(const std::uint8_t* data, std::size_t size, const char* name) {
  const std::string path = ScratchFolder() + "/" + name;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the JSON tree gives: the document built in memory and dumped, or the
// documented failure that stopped it ("" for text means it failed).
struct TreeConversion {
  std::string text;
  std::string failure;
};

inline TreeConversion ConvertThroughTheTree(const pugi::xml_document& document) {
  TreeConversion result;
  nlohmann::ordered_json coco;
  try {
    coco = BuildCOCODocument(document);
  } catch (const std::out_of_range& error) {
    Require(IsMessage(error, "invalid map<K, T> key"), "lookup failed with another message");
    result.failure = Described(error);
    return result;
  } catch (const std::invalid_argument& error) {
    Require(std::string(error.what()).find(" are needed") != std::string::npos,
            "a shape failed with another message than too few coordinates");
    result.failure = Described(error);
    return result;
  } catch (const std::runtime_error& error) {
    Require(IsMessage(error, "Invalid xml format"), "conversion failed with another message");
    result.failure = Described(error);
    return result;
  }
  GetMasks(document);
  try {
    result.text = coco.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::type_error& error) {
    Require(error.id == 316, "serialisation failed with another error than invalid UTF-8");
    result.failure = Described(error);
    const std::string replaced =
        coco.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    Require(nlohmann::ordered_json::accept(replaced), "the serialised document is not valid JSON");
    return result;
  }
  Require(nlohmann::ordered_json::accept(result.text), "the serialised document is not valid JSON");
  return result;
}

// The COCO document in memory (categories, masks, annotations, the dumped
// text), and the file that GenerateCOCOJson writes from the same bytes, which
// must hold exactly that text or fail exactly as the tree did, creating no
// file.
inline void BuildCocoDocument(const std::uint8_t* data, std::size_t size) {
  const std::string input = InputFile(data, size, "input.xml");
  const std::string output = ScratchFolder() + "/output.json";
  std::remove(output.c_str());

  pugi::xml_document document;
  const bool loaded = LoadDocument(data, size, document);
  TreeConversion tree;
  if (loaded) {
    tree = ConvertThroughTheTree(document);
  }
  std::string file_failure;
  try {
    GenerateCOCOJson(input, output);
  } catch (const std::exception& error) {
    file_failure = Described(error);
  }
  if (!loaded) {
    Require(file_failure.find("Failed to load xml file: ") != std::string::npos,
            "a document that does not parse converted");
    return;
  }
  Require(file_failure == tree.failure, "the file conversion failed otherwise than the tree");
  if (!tree.failure.empty()) {
    Require(!std::ifstream(output).good(), "a failed conversion left an output file");
    return;
  }
  Require(WithoutClockLines(ReadWholeFile(output)) == WithoutClockLines(tree.text),
          "the written file differs from the dumped tree");
}

// ParsePoints on the bytes as text, and CalculateBoundingBox both on what it
// reads and on the bytes taken as raw doubles (every NaN and infinity).
inline void CheckBoundingBox(const std::vector<double>& points) {
  if (points.size() < 2) {
    try {
      CalculateBoundingBox(points);
    } catch (const std::invalid_argument&) {
      return;
    }
    Require(false, "a bounding box of fewer than two values did not fail");
  }
  const std::vector<double> box = CalculateBoundingBox(points);
  Require(box.size() == 4, "a bounding box does not hold four values");
  bool all_finite = true;
  for (double value : points) {
    all_finite = all_finite && std::isfinite(value);
  }
  if (all_finite) {
    Require(box[0] <= box[2] && box[1] <= box[3], "a bounding box has min above max");
  }
}

// ParsePoints as its definition reads: the text cut by a stream line reader
// at every ",", each token given to std::stod on its own, the tokens that it
// refuses left out.
inline std::vector<double> PointsAsStodReadsThem(const std::string& text) {
  std::vector<double> values;
  std::istringstream tokens(text);
  std::string token;
  while (std::getline(tokens, token, ',')) {
    try {
      values.push_back(std::stod(token));
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
  }
  return values;
}

inline bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The strict face that keeps each plain decimal's digits reads the same
// values, and the numbers written from those digits are the text that the
// shortest writer finds from the values.
inline void CheckDigitsAsRead(const std::string& text, const std::vector<double>& strict) {
  std::vector<double> values;
  std::vector<quorin::core::PlainDecimal> digits;
  std::string problem;
  Require(quorin::reading::ReadStrictNumbers(text.data(), text.size(), values, digits, problem),
          "the face that keeps digits refuses what the strict face takes");
  Require(SameBits(values, strict) && digits.size() == values.size(),
          "the face that keeps digits reads other values");
  quorin::core::JsonTextWriter from_digits(-1, 0);
  quorin::core::JsonTextWriter from_values(-1, 0);
  from_digits.Numbers(values.data(), values.data() + values.size(), digits.data());
  from_values.Numbers(values.data(), values.data() + values.size());
  Require(from_digits.Finish() == from_values.Finish(),
          "numbers written from their digits differ from the shortest text");
}

// The strict face of the number reader takes a text only when each token,
// blanks around it aside, is one finite number: then its values are exactly
// the lenient face's, which std::stod reads.
inline void CheckStrictNumbers(const std::string& text, const std::vector<double>& lenient) {
  std::vector<double> strict;
  std::string problem;
  if (!quorin::reading::ReadStrictNumbers(text, strict, problem)) {
    Require(!problem.empty(), "a refused text without a problem");
    return;
  }
  Require(SameBits(strict, lenient), "the strict face reads other values than the lenient one");
  for (double value : strict)
    Require(std::isfinite(value), "the strict face took a value that is not finite");
  CheckDigitsAsRead(text, strict);
}

inline void ParseNumbers(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<double> values = ParsePoints(text);
  Require(SameBits(values, PointsAsStodReadsThem(text)), "ParsePoints differs from std::stod");
  CheckStrictNumbers(text, values);
  CheckBoundingBox(values);

  std::vector<double> raw(size / sizeof(double));
  if (!raw.empty()) {
    std::memcpy(raw.data(), data, raw.size() * sizeof(double));
  }
  CheckBoundingBox(raw);
}

// Every number of an annotation entry of the data set: finite, and the
// polygon an even number of coordinates, at least three points, and no more
// than the 1,024 vertices of the largest circle.
inline void CheckDatasetAnnotation(const nlohmann::json& annotation) {
  const nlohmann::json& polygon = annotation.at("segmentation").at(0);
  Require(polygon.size() % 2 == 0 && polygon.size() >= 6, "a polygon of too few coordinates");
  if (annotation.at("attributes").at("kind") == "Circle") {
    Require(polygon.size() <= 2 * 1024, "a circle of more than 1,024 vertices");
  }
  std::vector<nlohmann::json> numbers(polygon.begin(), polygon.end());
  numbers.insert(numbers.end(), annotation.at("bbox").begin(), annotation.at("bbox").end());
  numbers.push_back(annotation.at("area"));
  for (const nlohmann::json& number : numbers) {
    Require(number.is_number() && std::isfinite(number.get<double>()),
            "a number of the data set is not finite");
  }
  Require(annotation.at("bbox").at(2) >= 0 && annotation.at("bbox").at(3) >= 0,
          "a box of negative size");
}

// The data set of one file: with bad files skipped it never fails, the file
// goes in or is listed with a reason, and the text is JSON whose numbers are
// all finite; without skipping, the build fails with exactly that reason.
inline void BuildDatasetOfOneFile(const std::uint8_t* data, std::size_t size) {
  const std::string input = InputFile(data, size, "dataset.xml");
  CocoDatasetOptions options;
  options.workers = 1;
  options.date_created = "2026-01-01";
  options.skip_bad = true;
  CocoDatasetReport report;
  const std::string text = BuildCocoDatasetText({input}, options, report);
  Require(report.files == 1 && report.images + report.skipped.size() == 1,
          "the file neither went in nor was skipped");
  const nlohmann::json dataset = nlohmann::json::parse(text);
  for (const nlohmann::json& annotation : dataset.at("annotations")) {
    CheckDatasetAnnotation(annotation);
  }
  options.skip_bad = false;
  CocoDatasetReport strict_report;
  try {
    Require(BuildCocoDatasetText({input}, options, strict_report) == text,
            "the build without skipping gives another text");
    Require(report.skipped.empty(), "a skipped file went in without skipping");
  } catch (const CocoDatasetInputError& error) {
    Require(!report.skipped.empty() && report.skipped[0].reason == error.reason(),
            "the build without skipping failed otherwise");
  }
}

// The bytes as an outline: each pair a vertex on a 16 x 16 grid (collinear
// edges, touching and repeated vertices are common there), the grid scaled
// by the first byte to the ends of the range the checks take. The pruned
// crossing check gives the sweep's answer, and so does the area measured
// with the check: whether it crosses, the same bits as with the pairs of
// edges walked in order, and on the unscaled grid, where the
// vertices are exact, the area to a millionth (for up to 256 vertices: on so
// small a grid the crossings, and so the sweep's work, grow as the square).
inline void CheckCrossing(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  const double scales[] = {1.0, 0.01, 1e-95, 1e95, 12345.678};
  const double scale = scales[data[0] % std::size(scales)];
  quorin::dataset::Outline outline;
  for (std::size_t i = 1; i + 1 < size && outline.size() < 4096; i += 2) {
    outline.push_back((data[i] & 15) * scale);
    outline.push_back((data[i + 1] & 15) * scale);
  }
  const bool crosses = quorin::dataset::CrossesItselfBySweep(outline);
  Require(quorin::dataset::CrossesItself(outline) == crosses,
          "the pruned crossing check and the sweep differ");
  const std::optional<double> area = quorin::dataset::MaskAreaIfCrossing(outline);
  Require(area.has_value() == crosses, "the area's crossing check and the sweep differ");
  Require(area == quorin::dataset::MaskAreaIfCrossingInWalkOrder(outline),
          "the area differs from the area with the pairs walked in order");
  if (area && scale == 1.0 && outline.size() <= 2 * 256) {
    const double swept = quorin::dataset::CrossingMaskAreaBySweep(outline);
    Require(std::fabs(*area - swept) <= 1e-6 * (1.0 + swept),
            "the area between crossings and the slab sweep's differ");
  }
}

// The bytes as doubles, 8 at a time: the shortest number text reads back to
// each finite one, has no more digits than the JSON library's, and is laid
// out as the library lays it out (the same length where the digits are).
inline void CheckNumberTexts(const std::uint8_t* data, std::size_t size) {
  using quorin::core::JsonTextWriter;
  using quorin::core::NumberText;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    double value;
    std::memcpy(&value, data + i, sizeof value);
    JsonTextWriter shortest(-1, 0, NumberText::kShortest);
    JsonTextWriter library(-1, 0, NumberText::kJsonLibrary);
    shortest.Number(value);
    library.Number(value);
    const std::string text = shortest.Finish();
    const std::string theirs = library.Finish();
    if (!std::isfinite(value)) {
      Require(text == "null", "a number that is not finite is not null");
      continue;
    }
    Require(std::strtod(text.c_str(), nullptr) == value, "a number text does not read back");
    Require(text.size() <= theirs.size(), "a number text is longer than the JSON library's");
    Require(text.find_first_of(".e") != std::string::npos, "a number text has neither point nor e");
  }
}

// Writes back what the readers give for the input: the writer either refuses
// a shape with std::invalid_argument or writes a file that reads back to
// records that give the same file again. Shapes added to a copy of the input
// leave every other byte of it.
inline void WriteBackEveryKind(const std::uint8_t* data, std::size_t size) {
  pugi::xml_document document;
  if (!LoadDocument(data, size, document)) {
    return;
  }
  const auto contents_of = [](const pugi::xml_document& from) {
    AnnotationContents contents;
    contents.image = ParseImageInformation(from);
    try {
      contents.user = ParseUserInformation(from);
    } catch (const std::runtime_error& error) {
      Require(IsMessage(error, "Invalid xml format"), "the user reader failed otherwise");
    }
    contents.labels = ParseLabelList(from);
    contents.masks = ParseMask(from);
    for (const auto& [kind, records] : GetAllAnnotations(from)) {
      for (const AnnotationRecord& record : records) contents.shapes.push_back({kind, record});
    }
    return contents;
  };
  std::string text;
  try {
    text = AnnotationFileText(contents_of(document));
  } catch (const std::invalid_argument&) {
    text.clear();
  }
  if (!text.empty()) {
    pugi::xml_document written;
    Require(LoadDocument(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), written),
            "a written file does not parse");
    Require(AnnotationFileText(contents_of(written)) == text,
            "a written file read back does not give the same file");
  }

  const std::string original = InputFile(data, size, "original.xml");
  const std::string copy = ScratchFolder() + "/with_shapes.xml";
  const AnnotationShape added{"Polygon", {{"index", "1"}, {"points", "0,0,1,0,1,1"}}};
  try {
    WriteAnnotationFileWithShapes(original, copy, {added});
  } catch (const std::invalid_argument&) {
    return;  // not in UTF-8
  } catch (const std::runtime_error& error) {
    Require(std::strncmp(error.what(), "Failed to load xml file: ", 25) == 0,
            "adding shapes failed otherwise than on loading");
    return;
  }
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string output = ReadWholeFile(copy);
  Require(output.size() > input.size(), "no shape was added");
  std::size_t same_front = 0;
  while (same_front < input.size() && input[same_front] == output[same_front]) ++same_front;
  std::size_t same_back = 0;
  while (same_back < input.size() - same_front &&
         input[input.size() - 1 - same_back] == output[output.size() - 1 - same_back]) {
    ++same_back;
  }
  // Only a root element written as <Annotation/> is opened, losing its "/".
  Require(same_front + same_back >= input.size() - 1, "bytes of the original were changed");
  pugi::xml_document with_shapes;
  Require(LoadDocument(reinterpret_cast<const std::uint8_t*>(output.data()), output.size(),
                       with_shapes),
          "the copy with shapes does not parse");
  Require(
      ParsePolygonAnnotations(with_shapes).size() == ParsePolygonAnnotations(document).size() + 1,
      "the added shape is not read");
}

}  // namespace quorin::fuzzing

// A harness program around one of the checks above. The library prints the
// paths it loads and every unreadable number; at fuzzing speed that output
// would cost more than the work, so the harness silences both streams.
#define QUORIN_FUZZ_HARNESS(check)                                                    \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                \
    std::cerr.rdbuf(nullptr);                                                         \
    std::cout.rdbuf(nullptr);                                                         \
    return 0;                                                                         \
  }                                                                                   \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    check(data, size);                                                                \
    return 0;                                                                         \
  }
