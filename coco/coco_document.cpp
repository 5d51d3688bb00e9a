/*
 * Builds the COCO document as an in-memory JSON tree from the annotation readers' records, and
 * writes the file from text made separately. BuildCOCODocument reads the image, user and labels
 * first and then assembles the sections; its categories step refills the global CategoryIdTable
 * and has to come before the annotations step, which resolves labels through it. Members come out
 * in the order they are assigned, because ordered_json keeps insertion order.
 */
#include <ctime>
#include <string>

#include "coco/coco_export.h"
#include "core/file_replacement.h"
#include "coco/coco_text.h"
#include "reading/annotation_reading.h"

namespace {

using nlohmann::ordered_json;

using quorin::coco::kContributor;
using quorin::coco::kDescription;
using quorin::coco::kVersion;

// A key that the record lacks gives an empty text, so the member is still written, as "" and not
// as null.
std::string ValueOr(const AnnotationRecord& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? std::string() : found->second;
}

std::tm LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct, where localtime would hand out one shared static
  // buffer.
  localtime_r(&now, &local);
  return local;
}

ordered_json InfoObject() {
  ordered_json info;
  info["description"] = kDescription;
  info["url"] = nullptr;
  info["year"] = GetCurrentYear();
  info["version"] = kVersion;
  info["contributor"] = kContributor;
  info["date_created"] = GetCurrentDateFormatted();
  return info;
}

ordered_json LicenseObject() {
  ordered_json license;
  license["id"] = nullptr;
  license["name"] = nullptr;
  license["url"] = nullptr;
  return license;
}

ordered_json ImageObject(const AnnotationRecord& image, const AnnotationRecord& user) {
  ordered_json entry;
  entry["id"] = 1;
  entry["height"] = ValueOr(image, "height");
  entry["width"] = ValueOr(image, "width");
  entry["file_name"] = ValueOr(image, "file_name");
  entry["license"] = nullptr;
  entry["flickr_url"] = nullptr;
  entry["coco_url"] = nullptr;
  entry["date_captured"] = ValueOr(user, "time");
  return entry;
}

// Starts the category table afresh, so that no label of an earlier file can
// resolve an annotation of this one.
ordered_json CategoriesFromLabels(const AnnotationList& labels) {
  CategoryIdTable.clear();
  ordered_json categories = ordered_json::array();
  int id = 1;
  for (const AnnotationRecord& label : labels) {
    const std::string name = ValueOr(label, "LabelType");
    ordered_json category;
    category["id"] = id;
    category["name"] = name;
    category["supercategory"] = "";
    categories.push_back(std::move(category));
    // A repeated name keeps its last id: A, B, A leaves A at 3, though the array lists all three.
    CategoryIdTable[name] = id;
    ++id;
  }
  return categories;
}

}  // namespace

std::string GetCurrentYear() {
  // tm_year counts from 1900, so 126 gives "2026".
  return std::to_string(LocalTimeNow().tm_year + 1900);
}

std::string GetCurrentDateFormatted() {
  const std::tm local = LocalTimeNow();
  // Ten characters, as in 2026/12/22, and the terminator.
  char buffer[11];
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d", &local);
  return buffer;
}

ordered_json BuildCOCODocument(const pugi::xml_document& document) {
  // Read before the table is cleared, so a document that fails here leaves CategoryIdTable as it
  // was.
  const AnnotationRecord image = ParseImageInformation(document);
  const AnnotationRecord user = ParseUserInformation(document);
  const AnnotationList labels = ParseLabelList(document);

  ordered_json coco;
  coco["info"] = InfoObject();
  coco["license"] = LicenseObject();
  coco["images"] = ImageObject(image, user);
  coco["categories"] = CategoriesFromLabels(labels);
  coco["masks"] = GetMasks(document);
  coco["annotations"] = GetAnnotations(document);
  return coco;
}

// The text is written without building BuildCOCODocument's JSON tree: the
// same bytes at a fraction of the time and memory.
void GenerateCOCOJson(const std::string& xml_path, const std::string& output_path) {
  const std::string text = quorin::coco::COCOFileText(xml_path);
  quorin::files::ReplaceFileContents(
      output_path, [&text](const quorin::files::TextSink& write) { write(text); },
      "Failed to write COCO file: ");
}
