/*
 * Turns the image, user and label list sections of an annotation document into records of strings.
 * The document forms do the searching and copying; each path form loads the file and hands its
 * document to the form of the same name. Values are copied as text, with no conversion or range
 * check, so a height stays a string. A missing value becomes an empty string, and only a missing
 * User element is an error here.
 */
#include <stdexcept>

#include "reading/annotation_reading.h"
#include "reading/internal/document_loading.h"
#include "reading/internal/element_walk.h"

using quorin::reading::FirstElementBelow;
using quorin::reading::ForEachElementBelow;
using quorin::reading::HasName;

namespace {

// The value of the first text node among all `child` children of `section`,
// as "Child/text()" selects it: an empty first child does not hide a later one.
// xml_node::text() is the element's first character data, also when the
// loader kept it in the element itself (document_loading.h).
std::string FirstTextOfChildren(const pugi::xml_node& section, const char* child) {
  for (const pugi::xml_node& element : section.children(child)) {
    if (const pugi::xml_text text = element.text()) {
      return text.get();
    }
  }
  // Also reached when `section` is an empty node, since the loop then has no children to visit.
  return "";
}

}  // namespace

AnnotationRecord ParseImageInformation(const pugi::xml_document& document) {
  // Without this section the search gives an empty node, so the record still has its three keys,
  // each with an empty text.
  const pugi::xml_node section = FirstElementBelow(document, "ImageInformation");
  return {
      {"file_name", FirstTextOfChildren(section, "FileName")},
      {"height", FirstTextOfChildren(section, "Height")},
      {"width", FirstTextOfChildren(section, "Width")},
  };
}

AnnotationRecord ParseUserInformation(const pugi::xml_document& document) {
  const pugi::xml_node user = FirstElementBelow(document, "User");
  // This check tells a missing element from missing attributes: without it both would give four
  // empty texts.
  if (!user) {
    throw std::runtime_error("Invalid xml format");
  }
  return {
      {"user_id", user.attribute("UserID").value()},
      {"mode", user.attribute("Mode").value()},
      {"state", user.attribute("State").value()},
      {"time", user.attribute("Time").value()},
  };
}

AnnotationList ParseLabelList(const pugi::xml_document& document) {
  AnnotationList labels;
  // The visitor returns nothing, so the walk never stops early and the labels of several LabelList
  // elements are joined in document order.
  ForEachElementBelow(document, [&labels](const pugi::xml_node& list) {
    if (!HasName(list, "LabelList")) {
      return;
    }
    quorin::reading::ForEachChildElement(list, "Label", [&labels](const pugi::xml_node& label) {
      labels.push_back({
          {"LabelType", label.attribute("LabelType").value()},
          {"LabelDetail", label.attribute("LabelDetail").value()},
          {"LabelColor", label.attribute("LabelColor").value()},
          {"LabelDescription", label.attribute("LabelDescription").value()},
      });
    });
  });
  return labels;
}

AnnotationRecord ParseImageInformation(const std::string& path) {
  quorin::reading::DocumentForReading loaded(path);
  // The record owns copies of its texts, so it outlives `loaded`, which is destroyed on return.
  return ParseImageInformation(loaded.document());
}

AnnotationRecord ParseUserInformation(const std::string& path) {
  quorin::reading::DocumentForReading loaded(path);
  return ParseUserInformation(loaded.document());
}

AnnotationList ParseLabelList(const std::string& path) {
  quorin::reading::DocumentForReading loaded(path);
  return ParseLabelList(loaded.document());
}
