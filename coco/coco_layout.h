/*
 * Drives a Json sink through the COCO document as a stream of calls, each key followed by its
 * value, so the order of the statements is the order of the members. WriteCocoDocument emits the
 * sections and hands masks and shapes to the entry templates; a shape's numbers come from
 * content.numbers through the offsets in its entry. GenerateCOCOJson runs it twice over the same
 * content, first with a sink that only checks texts, then to write, so both passes must make the
 * same calls.
 */
#pragma once

// Internal: the layout of the per-file COCO document, written once for both
// of its renderings. `Json` is the text writer (core/json_text.h) for the
// file, or the tree builder (coco_tree.cpp) for the JSON values that native
// callers get; both take the same calls.

#include "coco/coco_content.h"
#include "core/json_text.h"
#include "reading/internal/record_values.h"

namespace quorin::coco {

using quorin::core::IntegerMember;
using quorin::core::NullMember;
using quorin::core::StringMember;

template <typename Json>
void WriteShapeEntry(Json& out, const ShapeEntry& shape, const std::vector<double>& numbers) {
  // The vector has to be the one that the entry was resolved into, or its offsets point at other
  // numbers.
  const double* const outline = shape.Outline(numbers);
  const double* const box = shape.Box(numbers);
  out.BeginObject();
  IntegerMember(out, "id", shape.id);
  IntegerMember(out, "image_id", 1);
  IntegerMember(out, "category_id", shape.category_id);
  out.Key("segmentation");
  out.BeginArray();
  // The outline ends where the box begins, so box serves as its end pointer. The array around it
  // makes the segmentation a list holding one outline.
  out.Numbers(outline, box);
  out.EndArray();
  out.Key("bbox");
  out.Numbers(box, box + 4);
  out.Key("area");
  if (shape.has_area) {
    // The area sits right behind the four box values, and only when has_area is set; otherwise
    // that place belongs to the next shape or lies past the end.
    out.Number(box[4]);
  } else {
    out.Null();
  }
  IntegerMember(out, "iscrowd", 0);
  // Tests the key, not the text: a shape in a mask with an empty index still gets the member.
  if (shape.mask_key != nullptr) StringMember(out, shape.mask_key, shape.mask);
  out.EndObject();
}

// Every entry has id 1: annotations refer to their mask by its index text.
template <typename Json>
void WriteMaskEntry(Json& out, const MaskEntry& mask) {
  out.BeginObject();
  IntegerMember(out, "id", 1);
  StringMember(out, "description", mask.description);
  StringMember(out, "index", mask.index);
  StringMember(out, "color", mask.color);
  out.EndObject();
}

template <typename Json>
void WriteNullMembers(Json& out, std::initializer_list<const char*> keys) {
  for (const char* key : keys) NullMember(out, key);
}

template <typename Json>
void WriteCocoDocument(Json& out, const FileContent& content) {
  using quorin::reading::ValueOr;
  out.BeginObject();
  out.Key("info");
  out.BeginObject();
  StringMember(out, "description", kDescription);
  WriteNullMembers(out, {"url"});
  StringMember(out, "year", content.year);
  StringMember(out, "version", kVersion);
  StringMember(out, "contributor", kContributor);
  StringMember(out, "date_created", content.date);
  out.EndObject();

  out.Key("license");
  out.BeginObject();
  WriteNullMembers(out, {"id", "name", "url"});
  out.EndObject();

  out.Key("images");
  out.BeginObject();
  IntegerMember(out, "id", 1);
  StringMember(out, "height", ValueOr(content.image, "height"));
  StringMember(out, "width", ValueOr(content.image, "width"));
  StringMember(out, "file_name", ValueOr(content.image, "file_name"));
  WriteNullMembers(out, {"license", "flickr_url", "coco_url"});
  StringMember(out, "date_captured", ValueOr(content.user, "time"));
  out.EndObject();

  out.Key("categories");
  out.BeginArray();
  for (std::size_t i = 0; i < content.category_names.size(); ++i) {
    out.BeginObject();
    // Must match the ids that CategoriesFromLabels put in the table, counted from 1 in the same
    // order: the name at i = 2 has id 3.
    IntegerMember(out, "id", static_cast<int>(i) + 1);
    StringMember(out, "name", content.category_names[i]);
    StringMember(out, "supercategory", "");
    out.EndObject();
  }
  out.EndArray();

  out.Key("masks");
  out.BeginArray();
  for (const MaskEntry& mask : content.masks) WriteMaskEntry(out, mask);
  out.EndArray();

  out.Key("annotations");
  out.BeginArray();
  for (const ShapeEntry& shape : content.shapes) WriteShapeEntry(out, shape, content.numbers);
  out.EndArray();
  out.EndObject();
}

}  // namespace quorin::coco
