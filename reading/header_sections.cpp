#include <stdexcept>

#include "reading/annotation_reading.h"
#include "reading/internal/annotation_kinds.h"
#include "reading/internal/document_loading.h"
#include "reading/internal/element_walk.h"

using quorin::reading::DocumentForReading;
using quorin::reading::FirstElementBelow;
using quorin::reading::ForEachElementBelow;
using quorin::reading::ForEachElementInPieces;
using quorin::reading::HasName;
using quorin::reading::kImageInformationSection;
using quorin::reading::kLabelListSection;
using quorin::reading::kUserSection;
using quorin::reading::LoadingAgain;
using quorin::reading::PieceReader;
using quorin::reading::ReadersReadElementNamed;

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

namespace quorin::reading {

AnnotationRecord ImageInformationOf(const pugi::xml_node& section) {
  return {
      {"file_name", FirstTextOfChildren(section, "FileName")},
      {"height", FirstTextOfChildren(section, "Height")},
      {"width", FirstTextOfChildren(section, "Width")},
  };
}

AnnotationRecord UserInformationOf(const pugi::xml_node& user) {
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

}  // namespace quorin::reading

using quorin::reading::ImageInformationOf;
using quorin::reading::UserInformationOf;

namespace {

// Adds the labels of `list` when it is a label list.
void AddLabelsOf(const pugi::xml_node& list, AnnotationList& labels) {
  if (!HasName(list, kLabelListSection)) {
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
}

// The record that `record_of` makes of the first element named `section`
// in the file at `path`, or of an empty node when there is none. The file is
// read in pieces where it can be, and whole otherwise.
template <typename RecordOf>
AnnotationRecord FirstSectionOfFile(const std::string& path, const char* section,
                                    RecordOf record_of) {
  PieceReader reader(path, &ReadersReadElementNamed);
  {
    pugi::xml_node found;
    AnnotationRecord record;
    const bool read = ForEachElementInPieces(reader, [&](const pugi::xml_node& node) {
      if (!HasName(node, section)) return true;
      found = node;
      record = record_of(node);
      return false;
    });
    if (read) return found ? record : record_of(pugi::xml_node());
  }
  DocumentForReading loaded(path, LoadingAgain(), reader);
  return record_of(FirstElementBelow(loaded.document(), section));
}

}  // namespace

AnnotationRecord ParseImageInformation(const pugi::xml_document& document) {
  return ImageInformationOf(FirstElementBelow(document, kImageInformationSection));
}

AnnotationRecord ParseUserInformation(const pugi::xml_document& document) {
  return UserInformationOf(FirstElementBelow(document, kUserSection));
}

AnnotationList ParseLabelList(const pugi::xml_document& document) {
  AnnotationList labels;
  ForEachElementBelow(document,
                      [&labels](const pugi::xml_node& list) { AddLabelsOf(list, labels); });
  return labels;
}

AnnotationRecord ParseImageInformation(const std::string& path) {
  return FirstSectionOfFile(path, kImageInformationSection, &ImageInformationOf);
}

AnnotationRecord ParseUserInformation(const std::string& path) {
  return FirstSectionOfFile(path, kUserSection, &UserInformationOf);
}

AnnotationList ParseLabelList(const std::string& path) {
  PieceReader reader(path, &ReadersReadElementNamed);
  {
    AnnotationList labels;
    if (ForEachElementInPieces(
            reader, [&labels](const pugi::xml_node& list) { AddLabelsOf(list, labels); })) {
      return labels;
    }
  }
  DocumentForReading loaded(path, LoadingAgain(), reader);
  return ParseLabelList(loaded.document());
}
