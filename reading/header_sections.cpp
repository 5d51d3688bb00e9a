#include <stdexcept>

#include "reading/annotation_reading.h"
#include "reading/element_walk.h"

using quorin::reading::FirstElementBelow;
using quorin::reading::ForEachElementBelow;
using quorin::reading::HasName;

namespace {

bool IsCharacterData(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// The value of the first text node among all `child` children of `section`,
// as "Child/text()" selects it: an empty first child does not hide a later one.
std::string FirstTextOfChildren(const pugi::xml_node& section, const char* child) {
  for (const pugi::xml_node& element : section.children(child)) {
    for (const pugi::xml_node& node : element.children()) {
      if (IsCharacterData(node)) {
        return node.value();
      }
    }
  }
  return "";
}

}  // namespace

AnnotationRecord ParseImageInformation(const pugi::xml_document& document) {
  const pugi::xml_node section = FirstElementBelow(document, "ImageInformation");
  return {
      {"file_name", FirstTextOfChildren(section, "FileName")},
      {"height", FirstTextOfChildren(section, "Height")},
      {"width", FirstTextOfChildren(section, "Width")},
  };
}

AnnotationRecord ParseUserInformation(const pugi::xml_document& document) {
  const pugi::xml_node user = FirstElementBelow(document, "User");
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
  ForEachElementBelow(document, [&labels](const pugi::xml_node& list) {
    if (!HasName(list, "LabelList")) {
      return;
    }
    for (const pugi::xml_node& label : list.children("Label")) {
      labels.push_back({
          {"LabelType", label.attribute("LabelType").value()},
          {"LabelDetail", label.attribute("LabelDetail").value()},
          {"LabelColor", label.attribute("LabelColor").value()},
          {"LabelDescription", label.attribute("LabelDescription").value()},
      });
    }
  });
  return labels;
}

AnnotationRecord ParseImageInformation(const std::string& path) {
  return ParseImageInformation(LoadXml(path));
}

AnnotationRecord ParseUserInformation(const std::string& path) {
  return ParseUserInformation(LoadXml(path));
}

AnnotationList ParseLabelList(const std::string& path) {
  return ParseLabelList(LoadXml(path));
}
