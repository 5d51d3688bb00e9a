#include "dataset/dataset_text.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_text.h"
#include "core/per_thread.h"

namespace quorin::dataset {
namespace {

using quorin::core::AppendInteger;
using quorin::core::IntegerMember;
using quorin::core::JsonTextWriter;
using quorin::core::NullMember;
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

void WriteImageValue(JsonTextWriter& out, const ImageValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    out.String(*text);
  } else if (const auto* whole = std::get_if<std::int64_t>(&value)) {
    out.Integer(*whole);
  } else if (const auto* number = std::get_if<double>(&value)) {
    out.Number(*number);
  } else {
    const auto& numbers = std::get<std::vector<double>>(value);
    out.Numbers(numbers.data(), numbers.data() + numbers.size());
  }
}

void WriteImage(JsonTextWriter& out, const FileContribution& file, std::size_t id,
                const ImageVerdict& image) {
  out.BeginObject();
  IntegerMember(out, "id", static_cast<std::int64_t>(id));
  StringMember(out, "file_name", image.file_name.empty() ? file.file_name : image.file_name);
  if (file.annotation_file) StringMember(out, "annotation_file", *file.annotation_file);
  if (file.group) StringMember(out, "group", *file.group);
  IntegerMember(out, "width", file.width);
  IntegerMember(out, "height", file.height);
  StringMember(out, "date_captured", file.date_captured);
  for (const ImageMember& member : image.members) {
    out.Key(member.key.c_str());
    WriteImageValue(out, member.value);
  }
  out.EndObject();
}

void WriteCategory(JsonTextWriter& out, const std::string& name, std::size_t id) {
  out.BeginObject();
  IntegerMember(out, "id", static_cast<std::int64_t>(id));
  StringMember(out, "name", name);
  StringMember(out, "supercategory", "");
  out.EndObject();
}

// The fixed text of an annotation entry after "category_id": the pieces
// between its values, laid out once by the writer itself (a null where each
// value goes) and then copied for every entry. The entry is open three
// levels deep (the document, "annotations", the entry).
class EntryLayout {
 public:
  EntryLayout(int indent, bool with_area_mm2, bool with_mask_index) {
    JsonTextWriter out = JsonTextWriter::ElementRun(indent, 3, 512);
    out.Key("segmentation");
    out.BeginArray();
    out.Null();
    out.EndArray();
    out.Key("bbox");
    out.Null();
    out.Key("area");
    out.Null();
    if (with_area_mm2) NullMember(out, "area_mm2");
    IntegerMember(out, "iscrowd", 0);
    out.Key("attributes");
    out.BeginObject();
    for (const char* key : {"index", "color", "description", "kind"}) NullMember(out, key);
    if (with_mask_index) NullMember(out, "mask_index");
    out.EndObject();
    out.EndObject();
    const std::string text = out.Finish();
    std::size_t begin = 0;
    for (std::size_t value = text.find(kValue); value != std::string::npos;
         value = text.find(kValue, begin)) {
      pieces_.push_back(text.substr(begin, value - begin));
      begin = value + kValue.size();
    }
    pieces_.push_back(text.substr(begin));
  }

  void Write(JsonTextWriter& out, const FileContribution& file, const ShapeContribution& shape,
             double pixel_area_mm2) const {
    const double* const box = shape.Box(file.numbers);
    auto piece = pieces_.begin();
    out.Verbatim(*piece++);
    out.BareNumbers(kPolygonDepth, shape.Polygon(file.numbers), box,
                    shape.PolygonAsRead(file.numbers, file.numbers_as_read));
    out.Verbatim(*piece++);
    out.BareNumbers(kBoxDepth, box, box + 4, shape.BoxAsRead(file.numbers, file.numbers_as_read));
    out.Verbatim(*piece++);
    out.BareNumber(box[4]);
    out.Verbatim(*piece++);
    if (pixel_area_mm2 > 0) {
      out.BareNumber(box[4] * pixel_area_mm2);
      out.Verbatim(*piece++);
    }
    for (const std::string_view value :
         {std::string_view(shape.index), std::string_view(shape.color),
          std::string_view(shape.description), std::string_view(shape.kind)}) {
      out.BareString(value);
      out.Verbatim(*piece++);
    }
    if (shape.mask_index) {
      out.BareString(*shape.mask_index);
      out.Verbatim(*piece++);
    }
  }

 private:
  static constexpr std::string_view kValue = "null";
  // The containers open around the polygon's array and the box's.
  static constexpr std::size_t kPolygonDepth = 4;
  static constexpr std::size_t kBoxDepth = 3;
  std::vector<std::string> pieces_;
};

// The layouts used last, one for each choice of optional members, made again
// only for another indent: kept per thread, so that a worker lays out each
// entry's fixed text once per build rather than once per file.
class EntryLayouts {
 public:
  const EntryLayout& Of(int indent, bool with_area_mm2, bool with_mask_index) {
    Slot& slot = slots_[with_area_mm2][with_mask_index];
    if (!slot.layout || slot.indent != indent) {
      slot.layout.emplace(indent, with_area_mm2, with_mask_index);
      slot.indent = indent;
    }
    return *slot.layout;
  }

 private:
  struct Slot {
    int indent = 0;
    std::optional<EntryLayout> layout;
  };
  Slot slots_[2][2];
};

using EntryLayoutsOfThread = quorin::core::PerThread<EntryLayouts>;

// The text before the value of `key` when it follows another member of an
// object `levels` deep; with `opens_entry`, the key is the first of an
// annotation entry that follows an earlier one.
std::string TextBeforeValue(int indent, std::size_t levels, const char* key, bool opens_entry) {
  JsonTextWriter out = JsonTextWriter::ElementRun(indent, levels, 64);
  if (opens_entry) out.BeginObject();
  out.Key(key);
  return out.Finish();
}

// A run is handed on once it is this long: the text goes out in pieces.
constexpr std::size_t kRunPiece = 64 << 10;

}  // namespace

AnnotationTexts AnnotationTextsOf(const FileContribution& file, int indent, double pixel_area_mm2) {
  AnnotationTexts texts;
  JsonTextWriter out(indent, file.numbers.size() * 12 + file.shapes.size() * 256);
  texts.ends.reserve(file.shapes.size());
  // A thread that cannot keep its layouts makes them for this file.
  EntryLayouts own_layouts;
  EntryLayouts* const layouts = EntryLayoutsOfThread::FindOrMake();
  EntryLayouts& kept = layouts != nullptr ? *layouts : own_layouts;
  for (const ShapeContribution& shape : file.shapes) {
    kept.Of(indent, pixel_area_mm2 > 0, shape.mask_index.has_value())
        .Write(out, file, shape, pixel_area_mm2);
    texts.ends.push_back(out.Size());
  }
  texts.text = out.Finish();
  return texts;
}

DatasetTextWriter::DatasetTextWriter(const DatasetStamp& stamp, int indent, files::TextSink sink)
    : before_id_(TextBeforeValue(indent, 2, "id", true)),
      before_image_id_(TextBeforeValue(indent, 3, "image_id", false)),
      before_category_id_(TextBeforeValue(indent, 3, "category_id", false)),
      images_(JsonTextWriter::ElementRun(indent, 2, 0)),
      out_(indent, std::move(sink)) {
  out_.BeginObject();
  out_.Key("info");
  WriteInfo(out_, stamp);
  out_.Key("licenses");
  out_.BeginArray();
  out_.EndArray();
  out_.Key("annotations");
  out_.BeginArray();
}

// The file's entries go straight into the text, each its ids (as the writer
// writes an integer) and the text made for the rest of it, in runs that are
// handed on once they are long enough.
void DatasetTextWriter::AddAnnotations(const AnnotationTexts& texts, const FileContribution& file,
                                       const FileIds& ids) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < texts.ends.size();) {
    const std::size_t run_begin = out_.Size();
    std::string& run = out_.ElementText();
    for (; i < texts.ends.size() && run.size() - run_begin < kRunPiece; ++i) {
      run += before_id_;
      AppendInteger(run, static_cast<std::int64_t>(ids.first_annotation_id + i));
      run += before_image_id_;
      AppendInteger(run, static_cast<std::int64_t>(ids.image_id));
      run += before_category_id_;
      AppendInteger(run, ids.label_ids[file.label_of_shape[i]]);
      run.append(texts.text, begin, texts.ends[i] - begin);
      begin = texts.ends[i];
    }
    out_.EndElementText(run_begin);
  }
}

void DatasetTextWriter::AddImage(const FileContribution& file, std::size_t id,
                                 const ImageVerdict& image) {
  WriteImage(images_, file, id, image);
}

void DatasetTextWriter::Finish(const std::vector<std::string>& categories) {
  out_.EndArray();
  out_.Key("images");
  out_.BeginArray();
  out_.AppendElementRun(images_.Finish());
  out_.EndArray();
  out_.Key("categories");
  out_.BeginArray();
  for (std::size_t i = 0; i < categories.size(); ++i) WriteCategory(out_, categories[i], i + 1);
  out_.EndArray();
  out_.EndObject();
  out_.Finish();
}

}  // namespace quorin::dataset
