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

constexpr std::size_t kPieceSize = 1 << 18;

// Dumps a value at `depth` levels below the top: strings are escaped by the
// serialiser, so every line break in its text is one of its own and can take
// the extra indentation.
void AppendValue(std::string& out, const ordered_json& value, int depth, int indent) {
  const std::string text = value.dump(indent, ' ', false, ordered_json::error_handler_t::strict);
  if (indent < 0) {
    out += text;
    return;
  }
  const std::string pad(static_cast<std::size_t>(depth * indent), ' ');
  for (const char c : text) {
    out += c;
    if (c == '\n') out += pad;
  }
}

// The text of one annotation entry, indented as two levels below the top.
class TailText {
 public:
  TailText(int indent, std::size_t expected_size) : indent_(indent) { out_.reserve(expected_size); }

  void Raw(char c) { out_ += c; }
  void Raw(const char* text) { out_ += text; }

  void NewLine(int depth) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth * indent_), ' ');
  }

  void Key(int depth, const char* key) {
    NewLine(depth);
    out_ += '"';
    out_ += key;
    out_ += indent_ >= 0 ? "\": " : "\":";
  }

  // Exactly as the serialiser writes numbers, always with a fraction or an
  // exponent ("100.0"), so the text is the same as a dump of the document.
  void Number(double value) {
    char buffer[64];
    char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, end);
  }

  void StringMember(const char* key, const std::string& value, bool last) {
    Key(4, key);
    out_ += ordered_json(value).dump(-1, ' ', false, ordered_json::error_handler_t::strict);
    if (!last) out_ += ',';
  }

  std::string Take() { return std::move(out_); }

 private:
  int indent_;
  std::string out_;
};

class JsonTextWriter {
 public:
  JsonTextWriter(const TextSink& sink, int indent) : sink_(sink), indent_(indent) {}

  void Flush() {
    if (!out_.empty()) sink_(out_);
    out_.clear();
  }

  void OpenObject() { out_ += '{'; }
  void CloseObject() {
    NewLine(0);
    out_ += '}';
    Flush();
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
      make_element(i, *this);
      if (out_.size() >= kPieceSize) Flush();
    }
    NewLine(1);
    out_ += ']';
  }

  void StartMember(const char* key, bool first) {
    if (!first) out_ += ',';
    NewLine(1);
    out_ += ordered_json(key).dump();
    out_ += indent_ >= 0 ? ": " : ":";
  }

  void Value(const ordered_json& value, int depth) { AppendValue(out_, value, depth, indent_); }

  // An annotation entry: its numbers, then the rest as the worker wrote it.
  void Annotation(std::size_t id, std::size_t image_id, int category_id, const std::string& tail) {
    out_ += '{';
    IntegerMember("id", id, false);
    IntegerMember("image_id", image_id, false);
    IntegerMember("category_id", static_cast<std::size_t>(category_id), true);
    out_ += tail;
  }

 private:
  void IntegerMember(const char* key, std::size_t value, bool last) {
    NewLine(3);
    out_ += '"';
    out_ += key;
    out_ += indent_ >= 0 ? "\": " : "\":";
    out_ += std::to_string(value);
    if (!last) out_ += ',';
  }

  void NewLine(int depth) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth * indent_), ' ');
  }

  const TextSink& sink_;
  std::string out_;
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

// Annotation i of the whole set, found by walking the files in order.
class AnnotationCursor {
 public:
  explicit AnnotationCursor(const std::vector<const FileContribution*>& files) : files_(files) {}

  const SerializedShape& Next(std::size_t& image_id) {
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

std::string AnnotationTail(const ShapeEntry& shape, int indent) {
  // Written directly rather than built as a JSON value and dumped: this is
  // most of the data set's text, and the value would cost more than the text.
  // The pieces are those that the serialiser's dump gives.
  TailText text(indent, shape.polygon.size() * 12 + 256);
  text.Raw(',');
  text.Key(3, "segmentation");
  text.Raw('[');
  text.NewLine(4);
  text.Raw('[');
  for (std::size_t i = 0; i < shape.polygon.size(); ++i) {
    if (i > 0) text.Raw(',');
    text.NewLine(5);
    text.Number(shape.polygon[i]);
  }
  text.NewLine(4);
  text.Raw(']');
  text.NewLine(3);
  text.Raw("],");
  text.Key(3, "bbox");
  text.Raw('[');
  for (std::size_t i = 0; i < shape.bbox.size(); ++i) {
    if (i > 0) text.Raw(',');
    text.NewLine(4);
    text.Number(shape.bbox[i]);
  }
  text.NewLine(3);
  text.Raw("],");
  text.Key(3, "area");
  text.Number(shape.area);
  text.Raw(',');
  text.Key(3, "iscrowd");
  text.Raw("0,");
  text.Key(3, "attributes");
  text.Raw('{');
  text.StringMember("index", shape.index, false);
  text.StringMember("color", shape.color, false);
  text.StringMember("description", shape.description, false);
  text.StringMember("kind", shape.kind, !shape.mask_index);
  if (shape.mask_index) text.StringMember("mask_index", *shape.mask_index, true);
  text.NewLine(3);
  text.Raw('}');
  text.NewLine(2);
  text.Raw('}');
  return text.Take();
}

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

std::size_t WriteDatasetText(const DatasetContent& content, const DatasetStamp& stamp, int indent,
                             const TextSink& sink) {
  std::map<std::string, int> category_ids;
  for (std::size_t i = 0; i < content.categories.size(); ++i) {
    category_ids.emplace(content.categories[i], static_cast<int>(i + 1));
  }
  std::size_t annotation_count = 0;
  for (const FileContribution* file : content.files) annotation_count += file->shapes.size();

  JsonTextWriter writer(sink, indent);
  writer.OpenObject();
  writer.Member("info", InfoObject(stamp), true);
  writer.Member("licenses", ordered_json::array(), false);
  writer.ArrayMember("images", content.files.size(), false, [&](std::size_t i, JsonTextWriter& out) {
    out.Value(ImageEntry(*content.files[i], i + 1), 2);
  });
  writer.ArrayMember("categories", content.categories.size(), false,
                     [&](std::size_t i, JsonTextWriter& out) {
                       out.Value(CategoryEntry(content.categories[i], i + 1), 2);
                     });
  AnnotationCursor cursor(content.files);
  writer.ArrayMember("annotations", annotation_count, false, [&](std::size_t i, JsonTextWriter& out) {
    std::size_t image_id = 0;
    const SerializedShape& shape = cursor.Next(image_id);
    out.Annotation(i + 1, image_id, category_ids.at(shape.label), shape.tail);
  });
  writer.CloseObject();
  return annotation_count;
}

}  // namespace quorin::dataset
