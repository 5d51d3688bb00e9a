#include "dataset/dataset_text.h"

#include <map>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace quorin::dataset {
namespace {

using nlohmann::ordered_json;

const char* const kDescription = "Quorin annotation files as a COCO data set";
const char* const kVersion = "1.0";

class JsonTextWriter {
 public:
  JsonTextWriter(std::string& out, int indent) : out_(out), indent_(indent) {}

  void OpenObject() { out_ += '{'; }
  void CloseObject() {
    NewLine(0);
    out_ += '}';
  }

  // A member of the top-level object whose value is one JSON value.
  void Member(const char* key, const ordered_json& value, bool first) {
    StartMember(key, first);
    Value(value, 1);
  }

  // A member of the top-level object whose value is an array, its elements
  // made one at a time.
  template <typename MakeElement>
  void ArrayMember(const char* key, std::size_t count, bool first, MakeElement make_element) {
    StartMember(key, first);
    if (count == 0) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out_ += ',';
      NewLine(2);
      Value(make_element(i), 2);
    }
    NewLine(1);
    out_ += ']';
  }

 private:
  void StartMember(const char* key, bool first) {
    if (!first) out_ += ',';
    NewLine(1);
    out_ += ordered_json(key).dump();
    out_ += indent_ >= 0 ? ": " : ":";
  }

  void NewLine(int depth) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth * indent_), ' ');
  }

  // Strings are escaped by the serialiser, so every line break in the dumped
  // text is one of its own and can take the extra indentation.
  void Value(const ordered_json& value, int depth) {
    const std::string text = value.dump(indent_, ' ', false, ordered_json::error_handler_t::strict);
    if (indent_ < 0) {
      out_ += text;
      return;
    }
    const std::string pad(static_cast<std::size_t>(depth * indent_), ' ');
    for (const char c : text) {
      out_ += c;
      if (c == '\n') out_ += pad;
    }
  }

  std::string& out_;
  int indent_;
};

ordered_json InfoObject(const DatasetStamp& stamp) {
  ordered_json info;
  info["description"] = kDescription;
  info["version"] = kVersion;
  info["year"] = stamp.year;
  info["date_created"] = stamp.date_created;
  return info;
}

ordered_json ImageEntry(const FileContribution& file, std::size_t id) {
  ordered_json image;
  image["id"] = id;
  image["file_name"] = file.file_name;
  image["width"] = file.width;
  image["height"] = file.height;
  image["date_captured"] = file.date_captured;
  return image;
}

ordered_json CategoryEntry(const std::string& name, std::size_t id) {
  ordered_json category;
  category["id"] = id;
  category["name"] = name;
  category["supercategory"] = "";
  return category;
}

ordered_json AnnotationEntry(const ShapeEntry& shape, std::size_t id, std::size_t image_id,
                             int category_id) {
  ordered_json attributes;
  attributes["index"] = shape.index;
  attributes["color"] = shape.color;
  attributes["description"] = shape.description;
  attributes["kind"] = shape.kind;
  if (shape.mask_index) attributes["mask_index"] = *shape.mask_index;

  ordered_json entry;
  entry["id"] = id;
  entry["image_id"] = image_id;
  entry["category_id"] = category_id;
  entry["segmentation"] = ordered_json::array({shape.polygon});
  entry["bbox"] = shape.bbox;
  entry["area"] = shape.area;
  entry["iscrowd"] = 0;
  entry["attributes"] = std::move(attributes);
  return entry;
}

// Annotation i of the whole set, found by walking the files in order.
class AnnotationCursor {
 public:
  explicit AnnotationCursor(const std::vector<const FileContribution*>& files) : files_(files) {}

  const ShapeEntry& Next(std::size_t& image_id) {
    while (files_[file_]->shapes.size() == shape_) {
      ++file_;
      shape_ = 0;
    }
    image_id = file_ + 1;
    return files_[file_]->shapes[shape_++];
  }

 private:
  const std::vector<const FileContribution*>& files_;
  std::size_t file_ = 0;
  std::size_t shape_ = 0;
};

}  // namespace

std::vector<std::string> CategoriesFirstSeen(const std::vector<const FileContribution*>& files) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const FileContribution* file : files) {
    for (const std::string& name : file->label_names) {
      if (seen.insert(name).second) names.push_back(name);
    }
  }
  return names;
}

std::string DatasetText(const DatasetContent& content, const DatasetStamp& stamp, int indent,
                        std::size_t& annotation_count) {
  std::map<std::string, int> category_ids;
  for (std::size_t i = 0; i < content.categories.size(); ++i) {
    category_ids.emplace(content.categories[i], static_cast<int>(i + 1));
  }
  annotation_count = 0;
  for (const FileContribution* file : content.files) annotation_count += file->shapes.size();

  std::string out;
  JsonTextWriter writer(out, indent);
  writer.OpenObject();
  writer.Member("info", InfoObject(stamp), true);
  writer.Member("licenses", ordered_json::array(), false);
  writer.ArrayMember("images", content.files.size(), false, [&](std::size_t i) {
    return ImageEntry(*content.files[i], i + 1);
  });
  writer.ArrayMember("categories", content.categories.size(), false, [&](std::size_t i) {
    return CategoryEntry(content.categories[i], i + 1);
  });
  AnnotationCursor cursor(content.files);
  writer.ArrayMember("annotations", annotation_count, false, [&](std::size_t i) {
    std::size_t image_id = 0;
    const ShapeEntry& shape = cursor.Next(image_id);
    return AnnotationEntry(shape, i + 1, image_id, category_ids.at(shape.label));
  });
  writer.CloseObject();
  return out;
}

}  // namespace quorin::dataset
