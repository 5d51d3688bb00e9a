#include "coco/coco_text.h"

#include <cmath>
#include <exception>
#include <algorithm>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "coco/coco_export.h"
#include "coco/shape_geometry.h"
#include "reading/internal/annotation_kinds.h"
#include "reading/annotation_reading.h"
#include "reading/internal/document_loading.h"
#include "reading/internal/element_walk.h"
#include "reading/internal/numbers.h"

namespace quorin::coco {
namespace {

using quorin::reading::ForEachElementBelow;
using quorin::reading::HasName;
using quorin::reading::TextOf;
using quorin::coco::CircleGeometry;
using quorin::coco::PolygonGeometry;
using quorin::coco::RectangleGeometry;
using quorin::coco::ShapeGeometry;

const char* const kInvalidKey = "invalid map<K, T> key";

struct MaskEntry {
  std::string description;
  std::string index;
  std::string color;
};

struct ShapeEntry {
  int id = 0;
  int category_id = 0;
  std::size_t outline_begin = 0;  // into COCOContent::numbers
  std::size_t outline_end = 0;
  double box[4] = {0, 0, 0, 0};
  bool has_area = false;
  double area = 0;
  const char* mask_key = nullptr;  // null: no mask member
  std::string mask;
};

// What a shape's conversion reads from its element, copied out so that the
// document can go before the numbers are read: the texts of its reader's
// "points", "center", "label" and "index" values and its mask's index.
struct RawShape {
  std::string points;
  std::string center;
  std::string label;
  std::string index;
  bool in_mask = false;
  std::string mask;
};

// The parts of the document that the conversion reads.
struct RawContent {
  std::vector<std::string> label_types;
  std::vector<MaskEntry> masks;
  std::vector<RawShape> rectangles;
  std::vector<RawShape> circles;
  std::vector<RawShape> polygons;
};

}  // namespace

struct COCOContent {
  AnnotationRecord image;
  AnnotationRecord user;
  std::string year;
  std::string date;
  std::vector<std::string> category_names;
  std::vector<MaskEntry> masks;
  std::vector<double> numbers;
  std::vector<ShapeEntry> shapes;
};

namespace {

std::string ValueOr(const AnnotationRecord& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? std::string() : found->second;
}

int CategoryIdOf(const RawShape& shape) {
  const auto found = CategoryIdTable.find(shape.label);
  if (found == CategoryIdTable.end()) {
    throw std::out_of_range(kInvalidKey);
  }
  return found->second;
}

RawShape RawShapeOf(const pugi::xml_node& element, bool with_center) {
  RawShape shape;
  // The shape's "points" value, as its reader joins it.
  quorin::reading::JoinDirectPointTexts(element, quorin::reading::kDirectPoints, shape.points);
  if (with_center) {
    shape.center = TextOf(element.child("Center"));
  }
  shape.label = element.attribute("Label").value();
  shape.index = element.attribute("Index").value();
  const pugi::xml_node parent = element.parent();
  if (HasName(parent, "Mask")) {
    shape.in_mask = true;
    shape.mask = parent.attribute("Index").value();
  }
  return shape;
}

// One walk that copies out what the conversion reads, giving up the document
// behind it (ForEachElementReleasingSubtrees): a large file's copies then fit
// into the memory of its nodes.
RawContent RawContentOf(pugi::xml_document& document) {
  RawContent raw;
  quorin::reading::ForEachElementReleasingSubtrees(document, [&raw](const pugi::xml_node& element) {
    switch (element.name()[0]) {
      case 'L':
        if (HasName(element, "LabelList")) {
          for (const pugi::xml_node& label : element.children("Label")) {
            raw.label_types.emplace_back(label.attribute("LabelType").value());
          }
        }
        break;
      case 'M':
        if (HasName(element, "Mask")) {
          raw.masks.push_back({element.attribute("Description").value(),
                               element.attribute("Index").value(),
                               element.attribute("Color").value()});
        }
        break;
      case 'R':
        if (HasName(element, "Rectangle")) raw.rectangles.push_back(RawShapeOf(element, false));
        break;
      case 'C':
        if (HasName(element, "Circle")) raw.circles.push_back(RawShapeOf(element, true));
        break;
      case 'P':
        if (HasName(element, "Polygon")) raw.polygons.push_back(RawShapeOf(element, false));
        break;
      default:
        break;
    }
  });
  return raw;
}

// Reads the shapes of one kind in document order, as GetRectangles,
// GetCircles and GetPolygons build their entries.
class ShapeReader {
 public:
  explicit ShapeReader(COCOContent& content) : content_(content) {}

  void Rectangle(const RawShape& shape) {
    Add(shape, "mask_id", RectangleGeometry(shape.index, Numbers(shape.points, points_)));
  }

  void Circle(const RawShape& shape) {
    const std::vector<double>& p = Numbers(shape.points, points_);
    Add(shape, "mask_id", CircleGeometry(shape.index, p, [&]() -> const std::vector<double>& {
          return Numbers(shape.center, centre_);
        }));
  }

  void Polygon(const RawShape& shape) {
    Add(shape, "maskId", PolygonGeometry(shape.index, Numbers(shape.points, points_)));
  }

 private:
  static std::vector<double>& Numbers(const std::string& text, std::vector<double>& values) {
    values.clear();
    quorin::reading::AppendParsedPoints(text, values);
    return values;
  }

  // The category is looked up once the geometry has passed its checks.
  void Add(const RawShape& shape, const char* mask_key, const ShapeGeometry& geometry) {
    ShapeEntry entry;
    std::copy(geometry.box.begin(), geometry.box.end(), entry.box);
    entry.has_area = geometry.area.has_value();
    entry.area = geometry.area.value_or(0.0);
    entry.category_id = CategoryIdOf(shape);
    const std::vector<double>& outline = geometry.outline;
    entry.id = static_cast<int>(content_.shapes.size()) + 1;
    entry.outline_begin = content_.numbers.size();
    content_.numbers.insert(content_.numbers.end(), outline.begin(), outline.end());
    entry.outline_end = content_.numbers.size();
    if (shape.in_mask) {
      entry.mask_key = mask_key;
      entry.mask = shape.mask;
    }
    content_.shapes.push_back(std::move(entry));
  }

  COCOContent& content_;
  std::vector<double> points_;
  std::vector<double> centre_;
};

// Reads the file in the order in which BuildCOCODocument reads the document,
// with the same failures; the document is released before the numbers are
// read.
COCOContent ContentOf(const std::string& xml_path) {
  COCOContent content;
  RawContent raw;
  {
    pugi::xml_document document = quorin::reading::LoadForReading(xml_path);
    content.image = ParseImageInformation(document);
    content.user = ParseUserInformation(document);
    raw = RawContentOf(document);
  }
  content.year = GetCurrentYear();
  content.date = GetCurrentDateFormatted();

  CategoryIdTable.clear();
  int id = 1;
  for (std::string& name : raw.label_types) {
    CategoryIdTable[name] = id++;
    content.category_names.push_back(std::move(name));
  }
  content.masks = std::move(raw.masks);
  ShapeReader shapes(content);
  for (const RawShape& shape : raw.rectangles) shapes.Rectangle(shape);
  for (const RawShape& shape : raw.circles) shapes.Circle(shape);
  for (const RawShape& shape : raw.polygons) shapes.Polygon(shape);
  return content;
}

// Writes JSON text as the JSON library's dump with an indent of 4 lays it out.
class PrettyText {
 public:
  // Room for the whole text up front. Grown by doubling, a text of a hundred
  // megabytes would at its last step take twice its size plus its old copy;
  // reserved pages that stay unused cost nothing.
  explicit PrettyText(std::size_t size_bound) { text_.reserve(size_bound); }

  std::string Finish() {
    if (first_encoding_error_) {
      std::rethrow_exception(first_encoding_error_);
    }
    return std::move(text_);
  }

  void Raw(const char* text) { text_ += text; }
  void Indent(int level) { text_.append(static_cast<std::size_t>(level) * 4, ' '); }

  // `first` tells whether this member opens its object; level is the members'.
  void Key(int level, const char* key, bool first = false) {
    text_ += first ? "\n" : ",\n";
    Indent(level);
    text_ += '"';
    text_ += key;
    text_ += "\": ";
  }

  void Integer(int value) { text_ += std::to_string(value); }

  void Number(double value) {
    if (!std::isfinite(value)) {
      text_ += "null";
      return;
    }
    char buffer[64];
    char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    text_.append(buffer, static_cast<std::size_t>(end - buffer));
  }

  // Text that needs no escape is copied; anything else goes through the JSON
  // library. A text that is not UTF-8 is remembered, not thrown: the dump of
  // a finished document would only meet it after everything else was built.
  void String(const std::string& value) {
    if (IsPlain(value)) {
      text_ += '"';
      text_ += value;
      text_ += '"';
      return;
    }
    try {
      text_ += nlohmann::ordered_json(value).dump(-1, ' ', false,
                                                 nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::type_error&) {
      if (!first_encoding_error_) {
        first_encoding_error_ = std::current_exception();
      }
    }
  }

  // The numbers at level + 1, closing at level.
  void NumberArray(const double* begin, const double* end, int level) {
    if (begin == end) {
      text_ += "[]";
      return;
    }
    text_ += "[\n";
    for (const double* value = begin; value != end; ++value) {
      if (value != begin) text_ += ",\n";
      Indent(level + 1);
      Number(*value);
    }
    text_ += '\n';
    Indent(level);
    text_ += ']';
  }

  void Close(int level, char bracket) {
    text_ += '\n';
    Indent(level);
    text_ += bracket;
  }

 private:
  static bool IsPlain(const std::string& value) {
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') {
        return false;
      }
    }
    return true;
  }

  std::string text_;
  std::exception_ptr first_encoding_error_;
};

void WriteShape(PrettyText& out, const COCOContent& content, const ShapeEntry& shape) {
  out.Raw("{");
  out.Key(3, "id", true);
  out.Integer(shape.id);
  out.Key(3, "image_id");
  out.Integer(1);
  out.Key(3, "category_id");
  out.Integer(shape.category_id);
  out.Key(3, "segmentation");
  out.Raw("[\n");
  out.Indent(4);
  out.NumberArray(content.numbers.data() + shape.outline_begin,
                  content.numbers.data() + shape.outline_end, 4);
  out.Close(3, ']');
  out.Key(3, "bbox");
  out.NumberArray(shape.box, shape.box + 4, 3);
  out.Key(3, "area");
  if (shape.has_area) {
    out.Number(shape.area);
  } else {
    out.Raw("null");
  }
  out.Key(3, "iscrowd");
  out.Integer(0);
  if (shape.mask_key != nullptr) {
    out.Key(3, shape.mask_key);
    out.String(shape.mask);
  }
  out.Close(2, '}');
}

// More than the text can take: a number takes at most 24 characters after its
// indent, and an escaped text at most six times its own length.
std::size_t SizeBound(const COCOContent& content) {
  constexpr std::size_t kPerNumber = 4 * 5 + 24 + 2;
  constexpr std::size_t kPerEntry = 512;
  std::size_t strings = 0;
  for (const std::string& name : content.category_names) strings += name.size();
  for (const MaskEntry& mask : content.masks) {
    strings += mask.description.size() + mask.index.size() + mask.color.size();
  }
  for (const ShapeEntry& shape : content.shapes) strings += shape.mask.size();
  for (const auto& field : content.image) strings += field.second.size();
  for (const auto& field : content.user) strings += field.second.size();
  return 4096 + 6 * strings + kPerNumber * (content.numbers.size() + 4 * content.shapes.size()) +
         kPerEntry * (content.shapes.size() + content.masks.size() + content.category_names.size());
}

std::string DocumentText(const COCOContent& content) {
  PrettyText out(SizeBound(content));
  out.Raw("{");
  out.Key(1, "info", true);
  out.Raw("{");
  out.Key(2, "description", true);
  out.String(kDescription);
  out.Key(2, "url");
  out.Raw("null");
  out.Key(2, "year");
  out.String(content.year);
  out.Key(2, "version");
  out.String(kVersion);
  out.Key(2, "contributor");
  out.String(kContributor);
  out.Key(2, "date_created");
  out.String(content.date);
  out.Close(1, '}');

  out.Key(1, "license");
  out.Raw("{");
  out.Key(2, "id", true);
  out.Raw("null");
  out.Key(2, "name");
  out.Raw("null");
  out.Key(2, "url");
  out.Raw("null");
  out.Close(1, '}');

  out.Key(1, "images");
  out.Raw("{");
  out.Key(2, "id", true);
  out.Integer(1);
  out.Key(2, "height");
  out.String(ValueOr(content.image, "height"));
  out.Key(2, "width");
  out.String(ValueOr(content.image, "width"));
  out.Key(2, "file_name");
  out.String(ValueOr(content.image, "file_name"));
  for (const char* key : {"license", "flickr_url", "coco_url"}) {
    out.Key(2, key);
    out.Raw("null");
  }
  out.Key(2, "date_captured");
  out.String(ValueOr(content.user, "time"));
  out.Close(1, '}');

  out.Key(1, "categories");
  if (content.category_names.empty()) {
    out.Raw("[]");
  } else {
    out.Raw("[");
    for (std::size_t i = 0; i < content.category_names.size(); ++i) {
      out.Raw(i == 0 ? "\n" : ",\n");
      out.Indent(2);
      out.Raw("{");
      out.Key(3, "id", true);
      out.Integer(static_cast<int>(i) + 1);
      out.Key(3, "name");
      out.String(content.category_names[i]);
      out.Key(3, "supercategory");
      out.Raw("\"\"");
      out.Close(2, '}');
    }
    out.Close(1, ']');
  }

  out.Key(1, "masks");
  if (content.masks.empty()) {
    out.Raw("[]");
  } else {
    out.Raw("[");
    for (std::size_t i = 0; i < content.masks.size(); ++i) {
      out.Raw(i == 0 ? "\n" : ",\n");
      out.Indent(2);
      out.Raw("{");
      out.Key(3, "id", true);
      out.Integer(1);
      out.Key(3, "description");
      out.String(content.masks[i].description);
      out.Key(3, "index");
      out.String(content.masks[i].index);
      out.Key(3, "color");
      out.String(content.masks[i].color);
      out.Close(2, '}');
    }
    out.Close(1, ']');
  }

  out.Key(1, "annotations");
  if (content.shapes.empty()) {
    out.Raw("[]");
  } else {
    out.Raw("[");
    for (std::size_t i = 0; i < content.shapes.size(); ++i) {
      out.Raw(i == 0 ? "\n" : ",\n");
      out.Indent(2);
      WriteShape(out, content, content.shapes[i]);
    }
    out.Close(1, ']');
  }
  out.Close(0, '}');
  return out.Finish();
}

}  // namespace

std::string COCOFileText(const std::string& xml_path) {
  return DocumentText(ContentOf(xml_path));
}

}  // namespace quorin::coco
