#include "coco/coco_text.h"

#include <cmath>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "coco/coco_export.h"
#include "reading/annotation_reading.h"
#include "reading/document_loading.h"
#include "reading/element_walk.h"
#include "reading/number_reading.h"

namespace quorin::coco {
namespace {

using quorin::reading::ForEachElementBelow;
using quorin::reading::HasName;
using quorin::reading::TextOf;

const char* const kDescription =
    "Copyright (c) Tamsorel. All rights reserved. Quorin XML in COCO format";
const char* const kInvalidKey = "invalid map<K, T> key";

// The elements that the conversion reads, found in one walk.
struct ConversionElements {
  std::vector<pugi::xml_node> label_lists;
  std::vector<pugi::xml_node> masks;
  std::vector<pugi::xml_node> rectangles;
  std::vector<pugi::xml_node> circles;
  std::vector<pugi::xml_node> polygons;
};

ConversionElements ElementsOf(const pugi::xml_document& document) {
  ConversionElements elements;
  ForEachElementBelow(document, [&elements](const pugi::xml_node& element) {
    const char* name = element.name();
    switch (name[0]) {
      case 'L':
        if (HasName(element, "LabelList")) elements.label_lists.push_back(element);
        break;
      case 'M':
        if (HasName(element, "Mask")) elements.masks.push_back(element);
        break;
      case 'R':
        if (HasName(element, "Rectangle")) elements.rectangles.push_back(element);
        break;
      case 'C':
        if (HasName(element, "Circle")) elements.circles.push_back(element);
        break;
      case 'P':
        if (HasName(element, "Polygon")) elements.polygons.push_back(element);
        break;
      default:
        break;
    }
  });
  return elements;
}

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

// The shape's "points" value, as its reader joins it, into a reused buffer.
void JoinPointTexts(const pugi::xml_node& element, std::string& joined) {
  joined.clear();
  for (const pugi::xml_node& point : element.children("Point")) {
    if (!joined.empty()) {
      joined += ',';
    }
    joined += TextOf(point);
  }
}

void RequireCoordinates(const char* kind, const pugi::xml_node& element, const char* what,
                        std::size_t count, std::size_t needed) {
  if (count < needed) {
    throw std::invalid_argument(std::string(kind) + " with Index " +
                                element.attribute("Index").value() + " has " + what +
                                std::to_string(count) + " coordinates; at least " +
                                std::to_string(needed) + " are needed");
  }
}

void SetBox(ShapeEntry& entry, double left, double top, double width, double height) {
  entry.box[0] = left;
  entry.box[1] = top;
  entry.box[2] = width;
  entry.box[3] = height;
}

int CategoryIdOf(const pugi::xml_node& element) {
  const auto found = CategoryIdTable.find(element.attribute("Label").value());
  if (found == CategoryIdTable.end()) {
    throw std::out_of_range(kInvalidKey);
  }
  return found->second;
}

// Reads the shapes of one kind in document order, as GetRectangles,
// GetCircles and GetPolygons build their entries.
class ShapeReader {
 public:
  explicit ShapeReader(COCOContent& content) : content_(content) {}

  void Rectangle(const pugi::xml_node& element) {
    const std::vector<double>& p = PointsOf(element);
    RequireCoordinates("Rectangle", element, "", p.size(), 6);
    const double x0 = p[0], y0 = p[1], x2 = p[4], y2 = p[5];
    const double width = x2 - x0;
    const double height = y2 - y0;
    ShapeEntry entry;
    SetBox(entry, x0, y0, width, height);
    entry.has_area = true;
    entry.area = width * height;
    entry.category_id = CategoryIdOf(element);
    Append(std::move(entry), element, "mask_id", {x0, y0, x2, y0, x2, y2, x0, y2, x0, y0});
  }

  void Circle(const pugi::xml_node& element) {
    const std::vector<double>& p = PointsOf(element);
    RequireCoordinates("Circle", element, "", p.size(), 1);
    centre_.clear();
    scratch_text_ = TextOf(element.child("Center"));
    quorin::reading::AppendParsedPoints(scratch_text_, centre_);
    RequireCoordinates("Circle", element, "a center of ", centre_.size(), 2);
    const double r = centre_[0] - p[0];
    ShapeEntry entry;
    SetBox(entry, centre_[0] - r, centre_[1] - r, r + r, r + r);
    entry.category_id = CategoryIdOf(element);
    Append(std::move(entry), element, "mask_id", p);
  }

  void Polygon(const pugi::xml_node& element) {
    std::vector<double>& p = PointsOf(element);
    RequireCoordinates("Polygon", element, "", p.size(), 2);
    const std::vector<double> extent = CalculateBoundingBox(p);
    const double width = extent[2] - extent[0];
    const double height = extent[3] - extent[1];
    ShapeEntry entry;
    SetBox(entry, extent[0], extent[1], width, height);
    entry.has_area = true;
    entry.area = width * height;
    entry.category_id = CategoryIdOf(element);
    p.push_back(p[0]);
    p.push_back(p[1]);
    Append(std::move(entry), element, "maskId", p);
  }

 private:
  std::vector<double>& PointsOf(const pugi::xml_node& element) {
    JoinPointTexts(element, scratch_text_);
    points_.clear();
    quorin::reading::AppendParsedPoints(scratch_text_, points_);
    return points_;
  }

  template <typename Numbers>
  void Append(ShapeEntry&& entry, const pugi::xml_node& element, const char* mask_key,
              const Numbers& outline) {
    entry.id = static_cast<int>(content_.shapes.size()) + 1;
    entry.outline_begin = content_.numbers.size();
    content_.numbers.insert(content_.numbers.end(), std::begin(outline), std::end(outline));
    entry.outline_end = content_.numbers.size();
    const pugi::xml_node parent = element.parent();
    if (HasName(parent, "Mask")) {
      entry.mask_key = mask_key;
      entry.mask = parent.attribute("Index").value();
    }
    content_.shapes.push_back(std::move(entry));
  }

  void Append(ShapeEntry&& entry, const pugi::xml_node& element, const char* mask_key,
              std::initializer_list<double> outline) {
    Append<std::initializer_list<double>>(std::move(entry), element, mask_key, outline);
  }

  COCOContent& content_;
  std::string scratch_text_;
  std::vector<double> points_;
  std::vector<double> centre_;
};

COCOContent ContentOf(const pugi::xml_document& document) {
  COCOContent content;
  content.image = ParseImageInformation(document);
  content.user = ParseUserInformation(document);
  const ConversionElements elements = ElementsOf(document);
  content.year = GetCurrentYear();
  content.date = GetCurrentDateFormatted();

  CategoryIdTable.clear();
  int id = 1;
  for (const pugi::xml_node& list : elements.label_lists) {
    for (const pugi::xml_node& label : list.children("Label")) {
      std::string name = label.attribute("LabelType").value();
      CategoryIdTable[name] = id++;
      content.category_names.push_back(std::move(name));
    }
  }
  for (const pugi::xml_node& mask : elements.masks) {
    content.masks.push_back({mask.attribute("Description").value(), mask.attribute("Index").value(),
                             mask.attribute("Color").value()});
  }
  ShapeReader shapes(content);
  for (const pugi::xml_node& element : elements.rectangles) shapes.Rectangle(element);
  for (const pugi::xml_node& element : elements.circles) shapes.Circle(element);
  for (const pugi::xml_node& element : elements.polygons) shapes.Polygon(element);
  return content;
}

// Writes JSON text as the JSON library's dump with an indent of 4 lays it out.
class PrettyText {
 public:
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

std::string DocumentText(const COCOContent& content) {
  PrettyText out;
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
  out.String("1.0");
  out.Key(2, "contributor");
  out.String("Tamsorel");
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
  // The document goes as soon as its content is out: the text is written
  // without it, so the two never take memory together.
  const COCOContent content = ContentOf(quorin::reading::LoadForReading(xml_path));
  return DocumentText(content);
}

}  // namespace quorin::coco
