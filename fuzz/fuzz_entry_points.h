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
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "coco/coco_export.h"
#include "reading/annotation_reading.h"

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

  using Reader = AnnotationList (*)(const pugi::xml_document&);
  const std::pair<const char*, Reader> kinds[] = {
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
  const AnnotationsByType all = GetAllAnnotations(document);
  Require(all.size() == 15, "GetAllAnnotations does not hold fifteen kinds");
  for (const auto& [name, reader] : kinds) {
    const auto found = all.find(name);
    Require(found != all.end(), "GetAllAnnotations lacks a kind");
    Require(found->second == reader(document), "GetAllAnnotations differs from the kind's reader");
  }
}

// The COCO document in memory: categories, masks, annotations and the
// serialised text. Whatever is serialised must read back as JSON.
inline void BuildCocoDocument(const std::uint8_t* data, std::size_t size) {
  pugi::xml_document document;
  if (!LoadDocument(data, size, document)) {
    return;
  }
  nlohmann::ordered_json coco;
  try {
    coco = BuildCOCODocument(document);
  } catch (const std::out_of_range& error) {
    Require(IsMessage(error, "invalid map<K, T> key"), "lookup failed with another message");
    return;
  } catch (const std::invalid_argument& error) {
    Require(std::string(error.what()).find(" are needed") != std::string::npos,
            "a shape failed with another message than too few coordinates");
    return;
  } catch (const std::runtime_error& error) {
    Require(IsMessage(error, "Invalid xml format"), "conversion failed with another message");
    return;
  }
  GetMasks(document);
  std::string text;
  try {
    text = coco.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::type_error& error) {
    Require(error.id == 316, "serialisation failed with another error than invalid UTF-8");
    text = coco.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  Require(nlohmann::ordered_json::accept(text), "the serialised document is not valid JSON");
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

inline void ParseNumbers(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<double> values = ParsePoints(text);
  std::size_t commas = 0;
  for (char c : text) {
    commas += c == ',' ? 1 : 0;
  }
  Require(values.size() <= commas + 1, "more numbers than comma-separated tokens");
  CheckBoundingBox(values);

  std::vector<double> raw(size / sizeof(double));
  if (!raw.empty()) {
    std::memcpy(raw.data(), data, raw.size() * sizeof(double));
  }
  CheckBoundingBox(raw);
}

}  // namespace quorin::fuzzing
