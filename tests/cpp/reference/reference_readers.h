#pragma once

// A plain implementation of the readers and of the COCO builders, written
// step by step after their definitions with pugixml's XPath queries and no
// shortcuts. The differential tests hold the library to it.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace reference {

using Record = std::map<std::string, std::string>;
using List = std::vector<Record>;
using ByType = std::map<std::string, List>;

std::string Join(const std::vector<std::string>& pieces, const std::string& separator);
std::vector<double> ParsePoints(const std::string& text);

Record ParseImageInformation(const pugi::xml_document& document);
Record ParseUserInformation(const pugi::xml_document& document);
List ParseLabelList(const pugi::xml_document& document);

List ParseRectangleAnnotations(const pugi::xml_document& document);
List ParseCircleAnnotations(const pugi::xml_document& document);
List ParseEllipseAnnotations(const pugi::xml_document& document);
List ParsePolygonAnnotations(const pugi::xml_document& document);
List ParseFreehandContourAnnotations(const pugi::xml_document& document);
List ParseMask(const pugi::xml_document& document);
List ParsePointObjectAnnotations(const pugi::xml_document& document);
List ParseRulerAnnotations(const pugi::xml_document& document);
List ParseLineAnnotations(const pugi::xml_document& document);
List ParsePolyLineAnnotations(const pugi::xml_document& document);
List ParseFreehandPolyLineAnnotations(const pugi::xml_document& document);
List ParseAngleAnnotations(const pugi::xml_document& document);
List ParseTextAnnotations(const pugi::xml_document& document);
List ParseArrowTextAnnotations(const pugi::xml_document& document);
List ParseCobbAngleAnnotations(const pugi::xml_document& document);
List ParseDeviationAnnotations(const pugi::xml_document& document);

ByType GetAllAnnotations(const pugi::xml_document& document);

// The COCO builders read and write this table instead of the library's.
extern std::map<std::string, int> CategoryIdTable;

void GetRectangles(const pugi::xml_document& document, nlohmann::ordered_json& annotations,
                   int& next_id);
void GetCircles(const pugi::xml_document& document, nlohmann::ordered_json& annotations,
                int& next_id);
void GetPolygons(const pugi::xml_document& document, nlohmann::ordered_json& annotations,
                 int& next_id);
nlohmann::ordered_json GetAnnotations(const pugi::xml_document& document);
nlohmann::ordered_json GetMasks(const pugi::xml_document& document);

// The whole document, with "year" and "date_created" as given.
nlohmann::ordered_json BuildCOCODocument(const pugi::xml_document& document,
                                         const std::string& year, const std::string& date);

}  // namespace reference
