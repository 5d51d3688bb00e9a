#include "dataset/dataset_text.h"

#include "core/json_text.h"

namespace quorin::dataset {
namespace {

using quorin::core::JsonTextWriter;

const char* const kDescription = "Quorin annotation files as a COCO data set";
const char* const kVersion = "1.0";

void WriteInfo(JsonTextWriter& out, const DatasetStamp& stamp) {
  out.BeginObject();
  out.Key("description");
  out.String(kDescription);
  out.Key("version");
  out.String(kVersion);
  out.Key("year");
  out.Integer(stamp.year);
  out.Key("date_created");
  out.String(stamp.date_created);
  out.EndObject();
}

void WriteImage(JsonTextWriter& out, const FileContribution& file, std::size_t id) {
  out.BeginObject();
  out.Key("id");
  out.Integer(static_cast<std::int64_t>(id));
  out.Key("file_name");
  out.String(file.file_name);
  if (file.annotation_file) {
    out.Key("annotation_file");
    out.String(*file.annotation_file);
  }
  out.Key("width");
  out.Integer(file.width);
  out.Key("height");
  out.Integer(file.height);
  out.Key("date_captured");
  out.String(file.date_captured);
  out.EndObject();
}

void WriteCategory(JsonTextWriter& out, const std::string& name, std::size_t id) {
  out.BeginObject();
  out.Key("id");
  out.Integer(static_cast<std::int64_t>(id));
  out.Key("name");
  out.String(name);
  out.Key("supercategory");
  out.String("");
  out.EndObject();
}

void WriteAttributes(JsonTextWriter& out, const ShapeContribution& shape) {
  out.BeginObject();
  out.Key("index");
  out.String(shape.index);
  out.Key("color");
  out.String(shape.color);
  out.Key("description");
  out.String(shape.description);
  out.Key("kind");
  out.String(shape.kind);
  if (shape.mask_index) {
    out.Key("mask_index");
    out.String(*shape.mask_index);
  }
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
  out.Key("id");
  out.Integer(static_cast<std::int64_t>(ids.id));
  out.Key("image_id");
  out.Integer(static_cast<std::int64_t>(ids.image_id));
  out.Key("category_id");
  out.Integer(ids.category_id);
  out.Key("segmentation");
  out.BeginArray();
  out.Numbers(file.numbers.data() + shape.polygon_begin, file.numbers.data() + shape.polygon_end);
  out.EndArray();
  out.Key("bbox");
  out.Numbers(shape.bbox.data(), shape.bbox.data() + shape.bbox.size());
  out.Key("area");
  out.Number(shape.area);
  out.Key("iscrowd");
  out.Integer(0);
  out.Key("attributes");
  WriteAttributes(out, shape);
  out.EndObject();
}

}  // namespace

std::string AnnotationRun(const FileContribution& file, std::size_t image_id, std::size_t first_id,
                          const CategoryIds& category_ids, int indent) {
  JsonTextWriter out = JsonTextWriter::ElementRun(indent, 2, file.numbers.size() * 12 + 512);
  std::size_t id = first_id;
  for (const ShapeContribution& shape : file.shapes) {
    WriteAnnotation(out, file, shape, {id++, image_id, category_ids.at(shape.label)});
  }
  return out.Finish();
}

void WriteDatasetText(const DatasetContent& content, const DatasetStamp& stamp, int indent,
                      const files::TextSink& sink) {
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
  for (const FileContribution* file : content.files) out.AppendElementRun(file->annotation_run);
  out.EndArray();
  out.EndObject();
  out.Finish();
}

}  // namespace quorin::dataset
