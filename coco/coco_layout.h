#pragma once

// Internal: the layout of the per-file COCO document, written once for both
// of its renderings. `Json` is the text writer (core/json_text.h) for the
// file, or the tree builder (coco_tree.cpp) for the JSON values that native
// callers get; both take the same calls.

#include "coco/coco_content.h"
#include "reading/internal/record_values.h"

namespace quorin::coco {

template <typename Json>
void WriteShapeEntry(Json& out, const ShapeEntry& shape, const std::vector<double>& numbers) {
  out.BeginObject();
  out.Key("id");
  out.Integer(shape.id);
  out.Key("image_id");
  out.Integer(1);
  out.Key("category_id");
  out.Integer(shape.category_id);
  out.Key("segmentation");
  out.BeginArray();
  out.Numbers(numbers.data() + shape.outline_begin, numbers.data() + shape.outline_end);
  out.EndArray();
  out.Key("bbox");
  out.Numbers(shape.box.data(), shape.box.data() + shape.box.size());
  out.Key("area");
  if (shape.area) {
    out.Number(*shape.area);
  } else {
    out.Null();
  }
  out.Key("iscrowd");
  out.Integer(0);
  if (shape.mask_key != nullptr) {
    out.Key(shape.mask_key);
    out.String(shape.mask);
  }
  out.EndObject();
}

// Every entry has id 1: annotations refer to their mask by its index text.
template <typename Json>
void WriteMaskEntry(Json& out, const MaskEntry& mask) {
  out.BeginObject();
  out.Key("id");
  out.Integer(1);
  out.Key("description");
  out.String(mask.description);
  out.Key("index");
  out.String(mask.index);
  out.Key("color");
  out.String(mask.color);
  out.EndObject();
}

template <typename Json>
void WriteNullMembers(Json& out, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    out.Key(key);
    out.Null();
  }
}

template <typename Json>
void WriteCocoDocument(Json& out, const FileContent& content) {
  using quorin::reading::ValueOr;
  out.BeginObject();
  out.Key("info");
  out.BeginObject();
  out.Key("description");
  out.String(kDescription);
  WriteNullMembers(out, {"url"});
  out.Key("year");
  out.String(content.year);
  out.Key("version");
  out.String(kVersion);
  out.Key("contributor");
  out.String(kContributor);
  out.Key("date_created");
  out.String(content.date);
  out.EndObject();

  out.Key("license");
  out.BeginObject();
  WriteNullMembers(out, {"id", "name", "url"});
  out.EndObject();

  out.Key("images");
  out.BeginObject();
  out.Key("id");
  out.Integer(1);
  out.Key("height");
  out.String(ValueOr(content.image, "height"));
  out.Key("width");
  out.String(ValueOr(content.image, "width"));
  out.Key("file_name");
  out.String(ValueOr(content.image, "file_name"));
  WriteNullMembers(out, {"license", "flickr_url", "coco_url"});
  out.Key("date_captured");
  out.String(ValueOr(content.user, "time"));
  out.EndObject();

  out.Key("categories");
  out.BeginArray();
  for (std::size_t i = 0; i < content.category_names.size(); ++i) {
    out.BeginObject();
    out.Key("id");
    out.Integer(static_cast<int>(i) + 1);
    out.Key("name");
    out.String(content.category_names[i]);
    out.Key("supercategory");
    out.String("");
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
