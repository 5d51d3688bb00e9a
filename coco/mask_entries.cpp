/*
 * Turns the mask records of a document into a JSON array in the order of the parsed list, writing
 * empty text for a field that a record lacks.
 */
#include "coco/coco_export.h"
#include "reading/annotation_reading.h"

namespace {

std::string ValueOr(const AnnotationRecord& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? std::string() : found->second;
}

}  // namespace

// Every entry has id 1: annotations refer to their mask by its index text.
nlohmann::ordered_json GetMasks(const pugi::xml_document& document) {
  // Made an array at once, so that no masks give [] and not null.
  nlohmann::ordered_json masks = nlohmann::ordered_json::array();
  for (const AnnotationRecord& mask : ParseMask(document)) {
    nlohmann::ordered_json entry;
    entry["id"] = 1;
    entry["description"] = ValueOr(mask, "description");
    entry["index"] = ValueOr(mask, "index");
    entry["color"] = ValueOr(mask, "color");
    masks.push_back(std::move(entry));
  }
  return masks;
}
