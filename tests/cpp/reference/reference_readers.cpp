/*
 * Reads annotation XML with pugixml into records that map field names to text. The Parse functions
 * pick an XPath selection and hand it to one of three private readers: a table-driven one for most
 * shapes, one for rectangles and circles, and one for elements built from a polyline and an angle.
 * Point texts are joined with commas and stay text until a caller passes them to ParsePoints.
 * Absent attributes and elements become empty strings, while a document without a User element
 * makes ParseUserInformation throw. Nothing is kept between calls.
 */
#include "reference_readers.h"

#include <iostream>
#include <sstream>
#include <stdexcept>

namespace reference {
namespace {

// A null node also gives an empty string, so callers can pass the result of a failed selection
// directly.
const char* TextOf(const pugi::xml_node& node) { return node.text().as_string(""); }

// Describes how one element kind maps to a record. In each pair the first string is the record key
// and the second is the XML name or path to read. The pointers are not owned; the tables here are
// filled from string literals.
struct Fields {
  std::vector<std::pair<const char*, const char*>> attributes;   // key, attribute
  std::vector<std::pair<const char*, const char*>> children;     // key, first child by name
  std::vector<std::pair<const char*, const char*>> point_lists;  // key, relative XPath
  // Skips elements whose Index is missing or empty. Selections such as //PolyLine, //Angle and
  // //Text match at any depth, so they also find the parts nested in CobbAngle, Deviation or
  // ArrowText; this drops the parts that have no Index of their own.
  bool requires_index = false;
  // Adds mask_id when the direct parent is a Mask element.
  bool records_mask = false;
};

// Used by the kinds that need just these four attributes; the text kinds and masks list their own.
const std::vector<std::pair<const char*, const char*>> kShared = {
    {"index", "Index"}, {"color", "Color"}, {"description", "Description"}, {"label", "Label"}};

// The common reading pattern: a selection query from the root, each selected
// element's attributes, first children by name, point lists by relative XPath
// and, for some kinds, its Mask parent.
List ReadWithPattern(const pugi::xml_document& document, const char* selection,
                     const Fields& fields) {
  const pugi::xpath_query select(selection);
  // Compiled once, ahead of the element loop, and in the same order as point_lists, because the
  // loop below pairs the two by position.
  std::vector<pugi::xpath_query> point_queries;
  for (const auto& field : fields.point_lists) {
    point_queries.emplace_back(field.second);
  }
  List result;
  for (const pugi::xpath_node& selected : document.select_nodes(select)) {
    const pugi::xml_node element = selected.node();
    // pugixml returns an empty value for a missing attribute, so absent and empty are treated
    // alike.
    if (fields.requires_index && std::string(element.attribute("Index").value()).empty()) {
      continue;
    }
    Record record;
    for (const auto& field : fields.attributes) {
      // The key is stored even when the attribute is missing, with an empty value. Code that tests
      // for the key alone will therefore find it.
      record[field.first] = element.attribute(field.second).value();
    }
    for (const auto& field : fields.children) {
      // Looks at direct children and takes the first of that name; a missing child gives an empty
      // string.
      record[field.first] = element.child(field.second).text().as_string("");
    }
    for (std::size_t i = 0; i < fields.point_lists.size(); ++i) {
      std::vector<std::string> texts;
      for (const pugi::xpath_node& point : element.select_nodes(point_queries[i])) {
        texts.push_back(point.node().text().as_string(""));
      }
      // Points "10,20" and "30,40" become "10,20,30,40". An element without points gets an empty
      // string, which ParsePoints turns into an empty vector.
      record[fields.point_lists[i].first] = Join(texts, ",");
    }
    if (fields.records_mask) {
      const pugi::xml_node parent = element.parent();
      // Checks the immediate parent and no higher ancestor. Without a Mask parent the key is left
      // out instead of set empty, and the COCO code relies on that when it tests count("mask_id").
      if (std::string(parent.name()) == "Mask") {
        record["mask_id"] = parent.attribute("Index").value();
      }
    }
    result.push_back(record);
  }
  return result;
}

// Rectangles and circles find their centre with a query given as text.
List ReadCentreByQuery(const pugi::xml_document& document, const char* selection) {
  const pugi::xpath_query select(selection);
  // A bare name selects direct children, so Point elements nested deeper are not collected.
  const pugi::xpath_query points("Point");
  List result;
  for (const pugi::xpath_node& selected : document.select_nodes(select)) {
    const pugi::xml_node element = selected.node();
    Record record;
    record["index"] = element.attribute("Index").value();
    record["color"] = element.attribute("Color").value();
    record["description"] = element.attribute("Description").value();
    record["label"] = element.attribute("Label").value();
    // If there is no Center, the selection yields a null node and the field becomes an empty
    // string.
    record["center"] = TextOf(element.select_node("Center").node());
    std::vector<std::string> texts;
    for (const pugi::xpath_node& point : element.select_nodes(points)) {
      texts.push_back(TextOf(point.node()));
    }
    record["points"] = Join(texts, ",");
    // Same rule as in ReadWithPattern: mask_id exists only for a direct child of Mask.
    const pugi::xml_node parent = element.parent();
    if (std::string(parent.name()) == "Mask") {
      record["mask_id"] = parent.attribute("Index").value();
    }
    result.push_back(record);
  }
  return result;
}

// Serves elements that hold a PolyLine part and an Angle part. Each part gets its own points and
// centre keys, so these records have no plain "points" or "center" entry, and no mask_id is
// recorded.
List ReadCompoundAngle(const pugi::xml_document& document, const char* selection) {
  const pugi::xpath_query select(selection);
  // The path starts at a direct PolyLine child and then accepts Point at any depth below it.
  const pugi::xpath_query polyline_points("PolyLine//Point");
  const pugi::xpath_query polyline_center("PolyLine//Center");
  const pugi::xpath_query angle_points("Angle//Point");
  const pugi::xpath_query angle_center("Angle//Center");
  // Collects the text of every node the query finds under the element into one comma-separated
  // string, in the form ParsePoints expects.
  const auto joined = [](const pugi::xml_node& element, const pugi::xpath_query& query) {
    std::vector<std::string> texts;
    for (const pugi::xpath_node& point : element.select_nodes(query)) {
      texts.push_back(TextOf(point.node()));
    }
    return Join(texts, ",");
  };
  List result;
  for (const pugi::xpath_node& selected : document.select_nodes(select)) {
    const pugi::xml_node element = selected.node();
    Record record;
    record["index"] = element.attribute("Index").value();
    record["color"] = element.attribute("Color").value();
    record["description"] = element.attribute("Description").value();
    record["label"] = element.attribute("Label").value();
    record["polyline_points"] = joined(element, polyline_points);
    // select_node returns a single node, the first match in document order, so further centres are
    // ignored.
    record["polyline_center"] = TextOf(element.select_node(polyline_center).node());
    record["angle_points"] = joined(element, angle_points);
    record["angle_center"] = TextOf(element.select_node(angle_center).node());
    result.push_back(record);
  }
  return result;
}

}  // namespace

std::string Join(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string result;
  for (const std::string& piece : pieces) {
    // Tests the text built so far, not the position. Leading empty pieces vanish, while later ones
    // leave a doubled separator: "1,2", "", "3,4" gives "1,2,,3,4".
    if (!result.empty()) {
      result += separator;
    }
    result += piece;
  }
  return result;
}

// Splits at commas and converts each token on its own. Empty text gives no values, and a trailing
// comma adds none.
std::vector<double> ParsePoints(const std::string& text) {
  std::vector<double> values;
  std::stringstream stream(text);
  std::string token;
  while (std::getline(stream, token, ',')) {
    try {
      // std::stod skips leading white space and stops at the first character that does not fit, so
      // " 12px" gives 12. It throws only when no number can be read or the value is out of range.
      values.push_back(std::stod(token));
    } catch (const std::invalid_argument&) {
      // A bad token is reported and dropped, and parsing goes on. Later values move up: "1,x,3"
      // gives 1 and 3, so callers must check the count before they index.
      std::cerr << "Invalid argument: invalid stod argument" << std::endl;
    } catch (const std::out_of_range&) {
      std::cerr << "Out of range: stod argument out of range" << std::endl;
    }
  }
  return values;
}

Record ParseImageInformation(const pugi::xml_document& document) {
  const pugi::xpath_query section_query("//ImageInformation");
  const pugi::xpath_query height_query("Height/text()");
  const pugi::xpath_query width_query("Width/text()");
  const pugi::xpath_query file_name_query("FileName/text()");
  // Takes the first ImageInformation element. If there is none, the selections below run on a null
  // node and all three fields end up empty; unlike ParseUserInformation, this does not throw.
  const pugi::xml_node section = document.select_node(section_query).node();
  Record record;
  record["file_name"] = section.select_node(file_name_query).node().value();
  record["height"] = section.select_node(height_query).node().value();
  record["width"] = section.select_node(width_query).node().value();
  return record;
}

Record ParseUserInformation(const pugi::xml_document& document) {
  const pugi::xpath_query user_query("//User");
  const pugi::xml_node user = document.select_node(user_query).node();
  // Tests for a null node, meaning no User element at all. One that lacks attributes passes and
  // yields empty strings.
  if (user.empty()) {
    throw std::runtime_error("Invalid xml format");
  }
  Record record;
  record["user_id"] = user.attribute("UserID").value();
  record["mode"] = user.attribute("Mode").value();
  record["state"] = user.attribute("State").value();
  record["time"] = user.attribute("Time").value();
  return record;
}

// Gathers the direct Label children of every LabelList into one list. Duplicates are kept, and the
// position in this list decides the category id in BuildCOCODocument.
List ParseLabelList(const pugi::xml_document& document) {
  const pugi::xpath_query list_query("//LabelList");
  const pugi::xpath_query label_query("Label");
  List labels;
  for (const pugi::xpath_node& list : document.select_nodes(list_query)) {
    for (const pugi::xpath_node& selected : list.node().select_nodes(label_query)) {
      const pugi::xml_node label = selected.node();
      Record record;
      record["LabelType"] = label.attribute("LabelType").value();
      record["LabelDetail"] = label.attribute("LabelDetail").value();
      record["LabelColor"] = label.attribute("LabelColor").value();
      record["LabelDescription"] = label.attribute("LabelDescription").value();
      labels.push_back(record);
    }
  }
  return labels;
}

// The selection matches at any depth, so rectangles inside a Mask are included and carry its index
// as mask_id.
List ParseRectangleAnnotations(const pugi::xml_document& document) {
  return ReadCentreByQuery(document, "//Rectangle");
}

List ParseCircleAnnotations(const pugi::xml_document& document) {
  return ReadCentreByQuery(document, "//Circle");
}

List ParseEllipseAnnotations(const pugi::xml_document& document) {
  Fields fields;
  fields.attributes = kShared;
  fields.children = {{"center", "Center"}, {"height_point", "HeightPoint"}};
  // Two separate lists: each path begins at its own wrapper element, so axis points and outline
  // points do not mix.
  fields.point_lists = {{"axis_points", "AxisPoints//Point"}, {"points", "Points//Point"}};
  fields.records_mask = true;
  return ReadWithPattern(document, "//Ellipse", fields);
}

List ParsePolygonAnnotations(const pugi::xml_document& document) {
  Fields fields;
  fields.attributes = kShared;
  fields.children = {{"center", "Center"}};
  // Points are direct children here, whereas the freehand kinds keep theirs below a Points
  // element. Using the wrong path would give an empty list, not an error.
  fields.point_lists = {{"points", "Point"}};
  fields.records_mask = true;
  return ReadWithPattern(document, "//Polygon", fields);
}

List ParseFreehandContourAnnotations(const pugi::xml_document& document) {
  Fields fields;
  fields.attributes = kShared;
  fields.children = {{"center", "Center"}};
  fields.point_lists = {{"points", "Points//Point"}};
  fields.records_mask = true;
  return ReadWithPattern(document, "//FreehandContour", fields);
}

// Reads the attributes of the mask itself. Shapes inside it are returned by their own Parse
// functions and point back through mask_id, which holds this element's Index.
List ParseMask(const pugi::xml_document& document) {
  Fields fields;
  fields.attributes = {{"description", "Description"}, {"index", "Index"}, {"color", "Color"}};
  return ReadWithPattern(document, "//Mask", fields);
}

List ParsePointObjectAnnotations(const pugi::xml_document& document) {
  Fields fields;
  fields.attributes = kShared;
  fields.point_lists = {{"points", "Point"}};
  return ReadWithPattern(document, "//PointObject", fields);
}

List ParseRulerAnnotations(const pugi::xml_document& document) {
  Fields fields;
  fields.attributes = kShared;
  // The two ends are stored as separate texts under their own keys, so there is no "points" entry
  // to parse.
  fields.children = {
      {"center", "Center"}, {"start_point", "StartPoint"}, {"end_point", "EndPoint"}};
  return ReadWithPattern(document, "//Ruler", fields);
}

List ParseLineAnnotations(const pugi::xml_document& document) {
  Fields fields;
  fields.attributes = kShared;
  fields.children = {
      {"center", "Center"}, {"start_point", "StartPoint"}, {"end_point", "EndPoint"}};
  return ReadWithPattern(document, "//Line", fields);
}

List ParsePolyLineAnnotations(const pugi::xml_document& document) {
  Fields fields;
  fields.attributes = kShared;
  fields.children = {{"center", "Center"}};
  fields.point_lists = {{"points", "Point"}};
  // Needed because CobbAngle and Deviation elements contain PolyLine parts that this selection
  // would match too.
  fields.requires_index = true;
  return ReadWithPattern(document, "//PolyLine", fields);
}

List ParseFreehandPolyLineAnnotations(const pugi::xml_document& document) {
  Fields fields;
  fields.attributes = kShared;
  fields.children = {{"center", "Center"}};
  fields.point_lists = {{"points", "Points//Point"}};
  return ReadWithPattern(document, "//FreehandPolyLine", fields);
}

List ParseAngleAnnotations(const pugi::xml_document& document) {
  Fields fields;
  fields.attributes = kShared;
  fields.children = {{"center", "Center"}};
  fields.point_lists = {{"points", "Point"}};
  // Guards against the Angle parts of compound elements in the same way as for PolyLine.
  fields.requires_index = true;
  return ReadWithPattern(document, "//Angle", fields);
}

List ParseTextAnnotations(const pugi::xml_document& document) {
  Fields fields;
  // Has labelColor where the other shapes have color, so looking up "color" in these records finds
  // no entry.
  fields.attributes = {{"index", "Index"},
                       {"labelColor", "LabelColor"},
                       {"textColor", "TextColor"},
                       {"shadowColor", "ShadowColor"},
                       {"backgroundColor", "BackgroundColor"},
                       {"description", "Description"},
                       {"label", "Label"}};
  fields.children = {{"position", "Position"}, {"content", "Content"}};
  // An ArrowText can hold a Text child, which the selection also matches; without an Index of its
  // own it is not listed as a separate annotation.
  fields.requires_index = true;
  return ReadWithPattern(document, "//Text", fields);
}

List ParseArrowTextAnnotations(const pugi::xml_document& document) {
  Fields fields;
  fields.attributes = {{"index", "Index"},
                       {"color", "Color"},
                       {"textColor", "TextColor"},
                       {"shadowColor", "ShadowColor"},
                       {"backgroundColor", "BackgroundColor"},
                       {"description", "Description"},
                       {"label", "Label"}};
  // The caption comes from the direct Text child and is stored in this record under "text".
  fields.children = {{"center", "Center"},
                     {"start_point", "StartPoint"},
                     {"end_point", "EndPoint"},
                     {"text", "Text"}};
  return ReadWithPattern(document, "//ArrowText", fields);
}

List ParseCobbAngleAnnotations(const pugi::xml_document& document) {
  return ReadCompoundAngle(document, "//CobbAngle");
}

List ParseDeviationAnnotations(const pugi::xml_document& document) {
  return ReadCompoundAngle(document, "//Deviation");
}

// Runs every shape parser over the document and files each result under its element name. A kind
// that does not occur still gets a key with an empty list. Masks, labels, image and user data are
// not part of the result, and a missing User element does not matter here.
ByType GetAllAnnotations(const pugi::xml_document& document) {
  ByType all;
  all["Rectangle"] = ParseRectangleAnnotations(document);
  all["Circle"] = ParseCircleAnnotations(document);
  all["Ellipse"] = ParseEllipseAnnotations(document);
  all["Polygon"] = ParsePolygonAnnotations(document);
  all["FreehandContour"] = ParseFreehandContourAnnotations(document);
  all["PolyLine"] = ParsePolyLineAnnotations(document);
  all["FreehandPolyLine"] = ParseFreehandPolyLineAnnotations(document);
  all["PointObject"] = ParsePointObjectAnnotations(document);
  all["Ruler"] = ParseRulerAnnotations(document);
  all["Text"] = ParseTextAnnotations(document);
  all["ArrowText"] = ParseArrowTextAnnotations(document);
  all["Line"] = ParseLineAnnotations(document);
  all["Angle"] = ParseAngleAnnotations(document);
  all["CobbAngle"] = ParseCobbAngleAnnotations(document);
  all["Deviation"] = ParseDeviationAnnotations(document);
  return all;
}

}  // namespace reference
