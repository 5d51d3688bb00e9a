#pragma once

// The COCO export: builds the COCO JSON document of one annotation file from
// the records of the annotation readers, and writes it.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "core/export.h"

// Category name to category id, as the last conversion's label list gave
// them. Each conversion starts it afresh; the shape builders below read it.
// Not synchronised: conversions and shape builders must not run concurrently.
extern QUORIN_API std::map<std::string, int> CategoryIdTable;

// [min x, min y, max x, max y] of a flat x, y, x, y, ... list. Throws
// std::invalid_argument for fewer than two values; a lone trailing value of an
// odd-length list is ignored.
QUORIN_API std::vector<double> CalculateBoundingBox(const std::vector<double>& points);

// The "annotations" array: rectangles, then circles, then polygons, with one
// running id from 1.
QUORIN_API nlohmann::ordered_json GetAnnotations(const pugi::xml_document& document);

// Append one entry per shape of the kind to `annotations`, numbering them from
// `next_id` on and advancing it.
QUORIN_API void GetRectangles(const pugi::xml_document& document,
                              nlohmann::ordered_json& annotations, int& next_id);
QUORIN_API void GetCircles(const pugi::xml_document& document, nlohmann::ordered_json& annotations,
                           int& next_id);
QUORIN_API void GetPolygons(const pugi::xml_document& document, nlohmann::ordered_json& annotations,
                            int& next_id);

// The "masks" array, one entry per Mask element.
QUORIN_API nlohmann::ordered_json GetMasks(const pugi::xml_document& document);

// The whole COCO document of a loaded annotation file, in memory. Resets and
// fills CategoryIdTable from the document's label list.
QUORIN_API nlohmann::ordered_json BuildCOCODocument(const pugi::xml_document& document);

// Converts the annotation file at `xml_path` and replaces `output_path` with
// the COCO document. Every failure of the conversion comes before the output
// is touched, and the text goes to a new file that replaces the old one only
// once it is complete, so a failed conversion leaves the output as it was.
QUORIN_API void GenerateCOCOJson(const std::string& xml_path, const std::string& output_path);

// The local calendar year ("2026") and date ("2026/12/22").
QUORIN_API std::string GetCurrentYear();
QUORIN_API std::string GetCurrentDateFormatted();
