#include "dataset/dataset_text.h"

#include "core/json_text.h"

namespace quorin::dataset {
namespace {

using quorin::core::IntegerMember;
using quorin::core::JsonTextWriter;
using quorin::core::StringMember;

const char* const kDescription = "Quorin annotation files as a COCO data set";
const char* const kVersion = "1.0";

void WriteInfo(JsonTextWriter& out, const DatasetStamp& stamp) {
  out.BeginObject();
  StringMember(out, "description", kDescription);
  StringMember(out, "version", kVersion);
  IntegerMember(out, "year", stamp.year);
  StringMember(out, "date_created", stamp.date_created);
  out.EndObject();
}

void WriteImage(JsonTextWriter& out, const FileContribution& file, std::size_t id) {
  out.BeginObject();
  IntegerMember(out, "id", static_cast<std::int64_t>(id));
  StringMember(out, "file_name", file.file_name);
  if (file.annotation_file) StringMember(out, "annotation_file", *file.annotation_file);
  IntegerMember(out, "width", file.width);
  IntegerMember(out, "height", file.height);
  StringMember(out, "date_captured", file.date_captured);
  out.EndObject();
}

void WriteCategory(JsonTextWriter& out, const std::string& name, std::size_t id) {
  out.BeginObject();
  IntegerMember(out, "id", static_cast<std::int64_t>(id));
  StringMember(out, "name", name);
  StringMember(out, "supercategory", "");
  out.EndObject();
}

void WriteAttributes(JsonTextWriter& out, const ShapeContribution& shape) {
  out.BeginObject();
  StringMember(out, "index", shape.index);
  StringMember(out, "color", shape.color);
  StringMember(out, "description", shape.description);
  StringMember(out, "kind", shape.kind);
  if (shape.mask_index) StringMember(out, "mask_index", *shape.mask_index);
  out.EndObject();
}

struct AnnotationIds {
  std::size_t id;
  std::size_t image_id;
  int category_id;
};

void WriteAnnotation(JsonTextWriter& out, const FileContribution& file,
                     const ShapeContribution& shape, const AnnotationIds& ids) {
  out.BeginObject();
  IntegerMember(out, "id", static_cast<std::int64_t>(ids.id));
  IntegerMember(out, "image_id", static_cast<std::int64_t>(ids.image_id));
  IntegerMember(out, "category_id", ids.category_id);
  const double* const box = shape.Box(file.numbers);
  out.Key("segmentation");
  out.BeginArray();
  out.Numbers(shape.Polygon(file.numbers), box);
  out.EndArray();
  out.Key("bbox");
  out.Numbers(box, box + 4);
  out.Key("area");
  out.Number(box[4]);
  IntegerMember(out, "iscrowd", 0);
  out.Key("attributes");
  WriteAttributes(out, shape);
  out.EndObject();
}

}  // namespace

std::string AnnotationRun(const FileContribution& file, std::size_t image_id, std::size_t first_id,
                          const CategoryIds& category_ids, int indent) {
  JsonTextWriter out = JsonTextWriter::ElementRun(indent, 2, file.numbers.size() * 12 + 512);
  out.ExpectNumbers(file.numbers.data(), file.numbers.data() + file.numbers.size());
  std::size_t id = first_id;
  for (const ShapeContribution& shape : file.shapes) {
    WriteAnnotation(out, file, shape, {id++, image_id, category_ids.at(shape.label)});
  }
  return out.Finish();
}

void WriteDatasetText(const DatasetContent& content, const DatasetStamp& stamp, int indent,
                      const NextAnnotationRun& next_run, const files::TextSink& sink) {
  JsonTextWriter out(indent, sink);
  out.BeginObject();
  out.Key("info");
  WriteInfo(out, stamp);
  out.Key("licenses");
  out.BeginArray();
  out.EndArray();
  out.Key("images");
  out.BeginArray();
  for (std::size_t i = 0; i < content.files.size(); ++i) {
    WriteImage(out, *content.files[i], content.image_ids[i]);
  }
  out.EndArray();
  out.Key("categories");
  out.BeginArray();
  for (std::size_t i = 0; i < content.categories.size(); ++i) {
    WriteCategory(out, content.categories[i], i + 1);
  }
  out.EndArray();
  out.Key("annotations");
  out.BeginArray();
  for (std::size_t i = 0; i < content.files.size(); ++i) out.AppendElementRun(next_run());
  out.EndArray();
  out.EndObject();
  out.Finish();
}

}  // namespace quorin::dataset
