#pragma once

// The annotation readers. Every reader exists twice under one name: the path
// form loads the file with LoadXml and releases it before returning; the
// document form only reads a document that the caller loaded, so a caller
// that needs several sections of one file parses it once.

#include <string>
#include <vector>

#include <pugixml.hpp>

#include "core/export.h"
#include "reading/annotation_records.h"

// Loading and shared helpers.
QUORIN_API pugi::xml_document LoadXml(const std::string& path);
QUORIN_API std::string Join(const std::vector<std::string>& pieces, const std::string& separator);
QUORIN_API std::vector<double> ParsePoints(const std::string& text);
QUORIN_API std::string ParseLabelOnAnnotation(const pugi::xml_node& element);

// Header sections.
QUORIN_API AnnotationRecord ParseImageInformation(const std::string& path);
QUORIN_API AnnotationRecord ParseImageInformation(const pugi::xml_document& document);
QUORIN_API AnnotationRecord ParseUserInformation(const std::string& path);
QUORIN_API AnnotationRecord ParseUserInformation(const pugi::xml_document& document);
QUORIN_API AnnotationList ParseLabelList(const std::string& path);
QUORIN_API AnnotationList ParseLabelList(const pugi::xml_document& document);

// Area shapes.
QUORIN_API AnnotationList ParseRectangleAnnotations(const std::string& path);
QUORIN_API AnnotationList ParseRectangleAnnotations(const pugi::xml_document& document);
QUORIN_API AnnotationList ParseCircleAnnotations(const std::string& path);
QUORIN_API AnnotationList ParseCircleAnnotations(const pugi::xml_document& document);
QUORIN_API AnnotationList ParseEllipseAnnotations(const std::string& path);
QUORIN_API AnnotationList ParseEllipseAnnotations(const pugi::xml_document& document);
QUORIN_API AnnotationList ParsePolygonAnnotations(const std::string& path);
QUORIN_API AnnotationList ParsePolygonAnnotations(const pugi::xml_document& document);
QUORIN_API AnnotationList ParseFreehandContourAnnotations(const std::string& path);
QUORIN_API AnnotationList ParseFreehandContourAnnotations(const pugi::xml_document& document);

// Masks and point objects.
QUORIN_API AnnotationList ParseMask(const std::string& path);
QUORIN_API AnnotationList ParseMask(const pugi::xml_document& document);
QUORIN_API AnnotationList ParsePointObjectAnnotations(const std::string& path);
QUORIN_API AnnotationList ParsePointObjectAnnotations(const pugi::xml_document& document);

// Line measurements.
QUORIN_API AnnotationList ParseRulerAnnotations(const std::string& path);
QUORIN_API AnnotationList ParseRulerAnnotations(const pugi::xml_document& document);
QUORIN_API AnnotationList ParseLineAnnotations(const std::string& path);
QUORIN_API AnnotationList ParseLineAnnotations(const pugi::xml_document& document);
QUORIN_API AnnotationList ParsePolyLineAnnotations(const std::string& path);
QUORIN_API AnnotationList ParsePolyLineAnnotations(const pugi::xml_document& document);
QUORIN_API AnnotationList ParseFreehandPolyLineAnnotations(const std::string& path);
QUORIN_API AnnotationList ParseFreehandPolyLineAnnotations(const pugi::xml_document& document);
QUORIN_API AnnotationList ParseAngleAnnotations(const std::string& path);
QUORIN_API AnnotationList ParseAngleAnnotations(const pugi::xml_document& document);

// Text annotations.
QUORIN_API AnnotationList ParseTextAnnotations(const std::string& path);
QUORIN_API AnnotationList ParseTextAnnotations(const pugi::xml_document& document);
QUORIN_API AnnotationList ParseArrowTextAnnotations(const std::string& path);
QUORIN_API AnnotationList ParseArrowTextAnnotations(const pugi::xml_document& document);

// Compound angle measurements.
QUORIN_API AnnotationList ParseCobbAngleAnnotations(const std::string& path);
QUORIN_API AnnotationList ParseCobbAngleAnnotations(const pugi::xml_document& document);
QUORIN_API AnnotationList ParseDeviationAnnotations(const std::string& path);
QUORIN_API AnnotationList ParseDeviationAnnotations(const pugi::xml_document& document);

// Every annotation kind at once, keyed by element name.
QUORIN_API AnnotationsByType GetAllAnnotations(const std::string& path);
QUORIN_API AnnotationsByType GetAllAnnotations(const pugi::xml_document& document);
