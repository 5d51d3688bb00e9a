/*
 * Turns annotation contents into XML that the project's readers give back unchanged, and refuses
 * with an invalid_argument whatever would not survive that trip. Which elements, attributes and
 * points a kind has comes from the AnnotationKind tables of the reading code, so one routine
 * writes shapes of all kinds. There are two ways to a file. New contents are built into a pugixml
 * document, masks included, and saved; shapes added to an existing file are printed on their own
 * and spliced into its bytes, so the rest stays as it was. Both finish the whole text in memory
 * before the target is replaced.
 */
#include "writing/annotation_writing.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/file_replacement.h"
#include "core/json_text.h"
#include "reading/internal/annotation_kinds.h"
#include "reading/internal/document_loading.h"
#include "reading/internal/numbers.h"

namespace {

using quorin::reading::AnnotationKind;
using quorin::reading::AttributeField;
using quorin::reading::ChildTextField;
using quorin::reading::FirstMatchField;
using quorin::reading::PointListField;

constexpr const char* kIndent = "  ";
// The document built here brings its own declaration node, so pugixml is told not to supply one.
constexpr unsigned kSaveFlags = pugi::format_indent | pugi::format_no_declaration;

// Where a fault lies, for its message: Polygon Index="5".
std::string ShapeName(const AnnotationShape& shape) {
  const auto index = shape.record.find("index");
  std::string name = shape.kind.empty() ? std::string("(no kind)") : shape.kind;
  // An absent and an empty index are treated alike: the message then names the kind alone.
  if (index != shape.record.end() && !index->second.empty()) {
    name += " Index=\"" + index->second + "\"";
  }
  return name;
}

// Being marked as not returning lets KindNamed end in a call to it without a return value.
[[noreturn]] void Refuse(const std::string& where, const std::string& reason) {
  throw std::invalid_argument(where + ": " + reason);
}

// XML 1.0 holds no control character but tab, line feed and carriage return,
// and neither U+FFFE nor U+FFFF; the text must be UTF-8.
void RequireXmlText(const std::string& where, const char* field, const std::string& text) {
  // Comes before the scan below, which relies on valid UTF-8: there a byte EF can only begin a
  // character of three bytes.
  try {
    quorin::core::RequireEncodable(text);
  } catch (const std::exception&) {
    Refuse(where, std::string(field) + " is not UTF-8 text");
  }
  // Runs over the full size and not up to a terminator, so a NUL inside the text is found too. The
  // writers later pass c_str() to pugixml, which would silently cut the text off at that point.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      // Two hexadecimal digits are enough for a byte below 0x20: the byte 1 gives the digits 0 and
      // 1 and so U+0001.
      Refuse(where, std::string(field) + " holds the control character U+00" +
                        "0123456789ABCDEF"[byte >> 4] + "0123456789ABCDEF"[byte & 0xF] +
                        ", which XML cannot hold");
    }
    // U+FFFE is EF BF BE and U+FFFF is EF BF BF. Clearing the lowest bit of the third byte maps
    // both to BE, so one comparison covers the two.
    if (byte == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      Refuse(where, std::string(field) + " holds U+FFFE or U+FFFF, which XML cannot hold");
    }
  }
}

void AppendNumber(std::string& text, double value) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument("a coordinate that is not a finite number cannot be written");
  }
  // The readers take a number below the smallest normal double for out of
  // range, and leave it out.
  if (value != 0 && std::fabs(value) < std::numeric_limits<double>::min()) {
    throw std::invalid_argument("a coordinate so close to 0 that it does not read back (" +
                                std::to_string(value) + ") cannot be written");
  }
  // Without a format or precision, to_chars gives the shortest text that reads back to the same
  // double, 24 characters at most, for example -2.2250738585072014e-308. The buffer therefore
  // suffices and the error code needs no check.
  char digits[32];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, end.ptr);
}

// Reads a coordinate field and makes sure that it consists of whole pairs, on which PairText and
// AppendPoints rely. A field without text gives an empty list and no error, so the callers decide
// whether it may be missing.
std::vector<double> Numbers(const std::string& where, const char* key, const std::string& text) {
  std::vector<double> values;
  std::string problem;
  if (!quorin::reading::ReadStrictNumbers(text, values, problem)) {
    Refuse(where, std::string(key) + ": " + problem);
  }
  if (values.size() % 2 != 0) Refuse(where, std::string(key) + ": an x without its y");
  return values;
}

// "x,y" of the pair at `pair`.
std::string PairText(const std::vector<double>& values, std::size_t pair) {
  // Expects an even number of values and a pair below half of it. For {0, 0, 1.5, 2} and pair 1 it
  // takes the values at 2 and 3 and gives "1.5,2". As numbers are formatted anew, a record that
  // says 1.50 is written as 1.5.
  std::string text;
  AppendNumber(text, values[2 * pair]);
  text += ',';
  AppendNumber(text, values[2 * pair + 1]);
  return text;
}

// The text of a child element; text of blanks only goes into a CDATA section,
// which the readers keep where they drop plain text of blanks.
void SetElementText(pugi::xml_node element, const std::string& text) {
  // An empty text would count as blank too and get an empty CDATA section; both callers leave
  // empty texts out beforehand. Blanks cannot contain the "]]>" that would end the section early,
  // and any other text goes in as plain text, which pugixml escapes.
  const bool blank_only = text.find_first_not_of(" \t\n\r") == std::string::npos;
  element.append_child(blank_only ? pugi::node_cdata : pugi::node_pcdata).set_value(text.c_str());
}

// Compares with the element name exactly, upper and lower case included, and does not return for a
// kind that the tables do not have.
const AnnotationKind& KindNamed(const AnnotationShape& shape) {
  for (const AnnotationKind* kind : quorin::reading::EveryAnnotationKind()) {
    if (shape.kind == kind->element) return *kind;
  }
  Refuse(ShapeName(shape), "not an annotation kind");
}

// Collects the record keys that WriteShape knows how to write. The two have to stay in step: a key
// added here but not written there would be accepted and lost without an error.
std::set<std::string> KeysOf(const AnnotationKind& kind) {
  std::set<std::string> keys;
  for (const AttributeField& field : kind.attributes) keys.insert(field.key);
  for (const ChildTextField& field : kind.child_texts) keys.insert(field.key);
  for (const PointListField& field : kind.point_lists) keys.insert(field.key);
  for (const FirstMatchField& field : kind.first_matches) keys.insert(field.key);
  if (kind.mask_rule == quorin::reading::MaskRule::kRecorded) keys.insert("mask_id");
  return keys;
}

// Treats a missing field as an empty one. The static empty string lets it return a reference in
// both cases; the reference to a found value lasts no longer than the record, so a temporary must
// not be passed.
const std::string& ValueOf(const AnnotationRecord& record, const char* key) {
  static const std::string kEmpty;
  const auto found = record.find(key);
  return found == record.end() ? kEmpty : found->second;
}

// The child named `name`, made when it is not there yet.
pugi::xml_node ChildOf(pugi::xml_node parent, const char* name) {
  // Fields whose tables name the same container thereby end up in one element instead of each
  // making its own.
  pugi::xml_node child = parent.child(name);
  return child ? child : parent.append_child(name);
}

void AppendPoints(pugi::xml_node parent, const char* element, const std::vector<double>& values) {
  // One element per pair, so "0,0,1,1" becomes two elements, with 0,0 and 1,1.
  for (std::size_t pair = 0; pair < values.size() / 2; ++pair) {
    parent.append_child(element)
        .append_child(pugi::node_pcdata)
        .set_value(PairText(values, pair).c_str());
  }
}

// Appends one shape to the parent, which is the root, a mask or a bare document. A fault found
// late is thrown with the element already half built, so the document must be discarded after an
// exception; the callers keep it local and let the exception pass.
void WriteShape(pugi::xml_node parent, const AnnotationShape& shape) {
  const std::string where = ShapeName(shape);
  const AnnotationKind& kind = KindNamed(shape);
  const std::set<std::string> keys = KeysOf(kind);
  // All fields are checked before the first one is written, and an unknown key is an error,
  // because skipping it would lose data without notice.
  for (const auto& [key, value] : shape.record) {
    if (keys.count(key) == 0) Refuse(where, "\"" + key + "\" is not a field of a " + shape.kind);
    RequireXmlText(where, key.c_str(), value);
  }
  if (kind.index_rule == quorin::reading::IndexRule::kNonEmpty &&
      ValueOf(shape.record, "index").empty()) {
    Refuse(where, "a " + shape.kind + " needs an Index, without which it is not read");
  }
  pugi::xml_node element = parent.append_child(kind.element);
  // Attributes are written even when the record lacks them, with an empty value, so elements of
  // one kind have the same set of attributes.
  for (const AttributeField& field : kind.attributes) {
    element.append_attribute(field.attribute).set_value(ValueOf(shape.record, field.key).c_str());
  }
  // Set by any field that yields a point. A label or a text alone does not count, so a Text with
  // content but no position is refused at the end.
  bool has_coordinates = false;
  for (const ChildTextField& field : kind.child_texts) {
    const std::string& text = ValueOf(shape.record, field.key);
    if (text.empty()) continue;
    // Texts that are not coordinates are kept character for character, which is why a carriage
    // return is refused here. The attributes written above have no such check, since they keep
    // theirs.
    if (!field.coordinates) {
      if (text.find('\r') != std::string::npos) {
        Refuse(where, std::string(field.key) +
                          " holds a carriage return, which reads back as a "
                          "line feed");
      }
      SetElementText(element.append_child(field.child), text);
      continue;
    }
    const std::vector<double> values = Numbers(where, field.key, text);
    // Such a child holds a single point: "1,2,3,4" is two whole pairs, passes Numbers and is
    // stopped here.
    if (values.size() != 2) Refuse(where, std::string(field.key) + ": not one x,y point");
    element.append_child(field.child)
        .append_child(pugi::node_pcdata)
        .set_value(PairText(values, 0).c_str());
    has_coordinates = true;
  }
  for (const PointListField& field : kind.point_lists) {
    const std::vector<double> values = Numbers(where, field.key, ValueOf(shape.record, field.key));
    if (values.empty()) continue;
    // Without a container the points stand directly in the shape's element, otherwise in a child
    // that holds them together.
    AppendPoints(field.container == nullptr ? element : ChildOf(element, field.container),
                 field.element, values);
    has_coordinates = true;
  }
  for (const FirstMatchField& field : kind.first_matches) {
    // Handled like a list that may be missing but, when given, has to be exactly one point.
    const std::vector<double> values = Numbers(where, field.key, ValueOf(shape.record, field.key));
    if (values.empty()) continue;
    if (values.size() != 2) Refuse(where, std::string(field.key) + ": not one x,y point");
    AppendPoints(ChildOf(element, field.container), field.element, values);
    has_coordinates = true;
  }
  if (!has_coordinates) Refuse(where, "no coordinates: an empty shape cannot be written");
}

// A shape that its mask holds; "mask_id" on a kind that has no mask is
// refused as a field it does not have.
bool InAMask(const AnnotationShape& shape) {
  // The count is tested first, so the kind is looked up only for shapes that name a mask; for
  // those, an unknown kind is already refused at this point.
  return shape.record.count("mask_id") != 0 &&
         KindNamed(shape).mask_rule == quorin::reading::MaskRule::kRecorded;
}

// Writes a record as attributes. The pairs map a record key to its attribute name and also set the
// order of the attributes, whatever the order in the record; keys without a pair are refused, and
// pairs without a value give an empty attribute.
void SetAttributes(pugi::xml_node element, const AnnotationRecord& record, const char* section,
                   const std::vector<std::pair<const char*, const char*>>& fields) {
  for (const auto& [key, value] : record) {
    bool known = false;
    for (const auto& field : fields) known = known || key == field.first;
    if (!known) Refuse(section, "\"" + key + "\" is not a field of it");
    RequireXmlText(section, key.c_str(), value);
  }
  for (const auto& [key, attribute] : fields) {
    element.append_attribute(attribute).set_value(ValueOf(record, key).c_str());
  }
}

void WriteImage(pugi::xml_node root, const AnnotationRecord& image) {
  pugi::xml_node section = root.append_child("ImageInformation");
  // The image's fields become child elements and not attributes, so they need the check for
  // carriage returns that SetAttributes does without.
  for (const auto& [key, value] : image) {
    if (key != "file_name" && key != "width" && key != "height") {
      Refuse("ImageInformation", "\"" + key + "\" is not a field of it");
    }
    RequireXmlText("ImageInformation", key.c_str(), value);
    if (value.find('\r') != std::string::npos) {
      Refuse("ImageInformation", key + " holds a carriage return, which reads back as a line feed");
    }
  }
  // The children follow this order and not that of the record, and a field with no text gets no
  // element.
  for (const auto& [key, child] : {std::pair{"file_name", "FileName"}, std::pair{"width", "Width"},
                                   std::pair{"height", "Height"}}) {
    const std::string& text = ValueOf(image, key);
    if (!text.empty()) SetElementText(section.append_child(child), text);
  }
}

// Writes into a string.
class StringWriter : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string& text) : text_(text) {}
  // The library may hand over the output in several pieces, so each call appends.
  void write(const void* data, std::size_t size) override {
    text_.append(static_cast<const char*>(data), size);
  }

 private:
  // Borrowed, not owned: the string has to outlive the writer.
  std::string& text_;
};

}  // namespace

// Joins the values into the form that coordinate fields of a record have. An empty list gives an
// empty text. The count is not checked here, so an odd one shows up only when a shape with that
// text is written.
std::string CoordinateText(const std::vector<double>& values) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += ',';
    AppendNumber(text, values[i]);
  }
  return text;
}

// Works in two passes over the shapes: the first finds the mask of each one, the second writes.
// The split is needed because placing an empty mask requires knowing that no later shape belongs
// to it.
pugi::xml_document BuildAnnotationDocument(const AnnotationContents& contents) {
  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version").set_value("1.0");
  declaration.append_attribute("encoding").set_value("UTF-8");
  pugi::xml_node root = document.append_child("Annotation");
  WriteImage(root, contents.image);
  if (contents.user) {
    SetAttributes(root.append_child("User"), *contents.user, "User",
                  {{"user_id", "UserID"}, {"mode", "Mode"}, {"state", "State"}, {"time", "Time"}});
  }
  // Present even without labels, unlike User, which is left out when there is none.
  pugi::xml_node labels = root.append_child("LabelList");
  for (const AnnotationRecord& label : contents.labels) {
    SetAttributes(labels.append_child("Label"), label, "Label",
                  {{"LabelType", "LabelType"},
                   {"LabelDetail", "LabelDetail"},
                   {"LabelColor", "LabelColor"},
                   {"LabelDescription", "LabelDescription"}});
  }
  // A mask stands where its first shape is and holds all of its shapes; a
  // mask without shapes goes before the next mask in the given order that
  // does stand somewhere, or at the end.
  // A shape names its mask by Index: of two masks with one Index, which holds
  // the shape is not known, so such a shape is refused.
  constexpr std::size_t kRepeated = std::numeric_limits<std::size_t>::max();
  // The keys are views into the mask records, which stay untouched while the map is in use. Masks
  // without an Index share the empty key.
  std::unordered_map<std::string_view, std::size_t> mask_by_index;
  for (std::size_t mask = 0; mask < contents.masks.size(); ++mask) {
    const auto [found, first] = mask_by_index.emplace(ValueOf(contents.masks[mask], "index"), mask);
    // An Index seen before keeps its entry, now marked as ambiguous. Indexes 1, 2, 1 leave 1
    // marked and 2 at position 1. This alone is no error, since such masks can still be written as
    // long as no shape names them.
    if (!first) found->second = kRepeated;
  }
  std::vector<bool> has_shapes(contents.masks.size(), false);
  // The number of masks stands for "in no mask", as it is one past the last valid position.
  std::vector<std::size_t> mask_of(contents.shapes.size(), contents.masks.size());
  for (std::size_t i = 0; i < contents.shapes.size(); ++i) {
    const AnnotationShape& shape = contents.shapes[i];
    if (!InAMask(shape)) continue;
    const std::string& mask_id = shape.record.at("mask_id");
    const auto found = mask_by_index.find(mask_id);
    if (found == mask_by_index.end()) {
      Refuse(ShapeName(shape), "its mask (Index \"" + mask_id + "\") is not given");
    }
    if (found->second == kRepeated) {
      Refuse(ShapeName(shape), "its mask (Index \"" + mask_id + "\") is given more than once");
    }
    mask_of[i] = found->second;
    has_shapes[found->second] = true;
  }
  std::vector<pugi::xml_node> mask_elements(contents.masks.size());
  // Moves forward only and is shared by all calls of the lambda below, so each empty mask is
  // written once and those written keep their given order.
  std::size_t next_empty = 0;
  const auto write_mask = [&](std::size_t mask) {
    mask_elements[mask] = root.append_child("Mask");
    SetAttributes(mask_elements[mask], contents.masks[mask], "Mask",
                  {{"index", "Index"}, {"color", "Color"}, {"description", "Description"}});
  };
  const auto write_empty_masks_before = [&](std::size_t end) {
    for (; next_empty < end; ++next_empty) {
      // A mask with shapes is passed over here, because it gets its element when its first shape
      // comes up. With three masks of which the middle one is empty, and shapes of the third and
      // then of the first, the order in the file is second, third, first.
      if (!has_shapes[next_empty]) write_mask(next_empty);
    }
  };
  for (std::size_t i = 0; i < contents.shapes.size(); ++i) {
    const std::size_t mask = mask_of[i];
    if (mask == contents.masks.size()) {
      WriteShape(root, contents.shapes[i]);
      continue;
    }
    // The handle is null until the mask has been written, so this holds for its first shape; later
    // ones go into the same element, wherever they stand in the list.
    if (!mask_elements[mask]) {
      write_empty_masks_before(mask);
      write_mask(mask);
    }
    WriteShape(mask_elements[mask], contents.shapes[i]);
  }
  write_empty_masks_before(contents.masks.size());
  return document;
}

std::string AnnotationFileText(const AnnotationContents& contents) {
  const pugi::xml_document document = BuildAnnotationDocument(contents);
  std::string text;
  StringWriter writer(text);
  // The encoding matches the one named in the declaration node.
  document.save(writer, kIndent, kSaveFlags, pugi::encoding_utf8);
  return text;
}

void WriteAnnotationFile(const std::string& path, const AnnotationContents& contents) {
  // Built before the target is touched, so contents that are refused leave a file already at this
  // path as it was.
  const std::string text = AnnotationFileText(contents);
  quorin::files::ReplaceFileContents(
      path, [&text](const quorin::files::TextSink& write) { write(text); },
      "cannot write the annotation file ");
}

namespace {

// The four characters that XML counts as white space; std::isspace would also accept a vertical
// tab and a form feed.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the root element of `text`, a well-formed document, ends: what
// follows it is only blanks, comments and processing instructions, read
// backwards. The parser stops at a NUL, so what follows one is no part of
// the document. Gives the position of the end tag, or of the "/>" of a root
// written as an empty element, and which of the two it is.
std::pair<std::size_t, bool> RootEnd(const std::string& text, const std::string& root) {
  // Without a NUL, find gives npos and the minimum is the size of the text.
  std::size_t end = std::min(text.size(), text.find('\0'));
  for (;;) {
    while (end > 0 && IsBlank(text[end - 1])) --end;
    const std::string_view before(text.data(), end);
    std::size_t start = end;
    if (before.size() >= 3 && before.substr(before.size() - 3) == "-->") {
      // A well-formed comment has no "--" inside it, so the nearest opening mark before its end is
      // its own. An end tag quoted in the comment is skipped along with it.
      start = before.rfind("<!--");
    } else if (before.size() >= 2 && before.substr(before.size() - 2) == "?>") {
      start = before.rfind("<?");
    }
    // Neither a comment nor an instruction was taken off in this round, so the text now ends with
    // the root element itself.
    if (start == end) break;
    if (start == std::string_view::npos) return {std::string::npos, false};
    end = start;
  }
  const std::string_view before(text.data(), end);
  if (before.size() >= 2 && before.substr(before.size() - 2) == "/>") return {end - 2, true};
  // No element follows the root, so the last end tag with its name is the one sought, even if
  // elements inside have the same name or one that begins with it.
  return {before.rfind("</" + root), false};
}

std::size_t ElementChildren(const pugi::xml_node& element) {
  std::size_t count = 0;
  // Blank text, comments and instructions are not counted, so the result does not depend on how
  // the file is laid out.
  for (const pugi::xml_node& child : element.children()) {
    count += child.type() == pugi::node_element ? 1 : 0;
  }
  return count;
}

// The copy parses, with `added` more elements in its root than the original.
void RequireShapesInRoot(const std::string& text, const pugi::xml_document& original,
                         std::size_t added) {
  // The new text comes from splicing bytes and not from pugixml, so it is parsed once more from
  // the start. Comparing the number of elements in the root also catches an insertion that parses
  // but landed inside another element or a comment.
  pugi::xml_document copy;
  const bool parsed =
      copy.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed ||
      std::string_view(copy.document_element().name()) != original.document_element().name() ||
      ElementChildren(copy.document_element()) !=
          ElementChildren(original.document_element()) + added) {
    throw std::invalid_argument("the shapes added to the file would not be read from it");
  }
}

// The new elements are inserted as UTF-8 bytes without conversion, which gives a readable file
// only if the rest uses the same encoding.
void RequireUtf8(const std::string& original, const std::string& text) {
  // Takes the size explicitly, because some of the patterns contain zero bytes at which a plain
  // string comparison would stop.
  const auto starts = [&text](const char* bytes, std::size_t size) {
    return text.size() >= size && std::memcmp(text.data(), bytes, size) == 0;
  };
  // The first three are byte order marks. The last two recognise a file without a mark by its
  // opening "<", which has a zero byte beside it in UTF-16.
  if (starts("\xFE\xFF", 2) || starts("\xFF\xFE", 2) || starts("\0\0\xFE\xFF", 4) ||
      starts("<\0", 2) || starts("\0<", 2)) {
    Refuse(original,
           "shapes can be added only to a file in UTF-8, and this one is in UTF-16 or "
           "UTF-32");
  }
  if (starts("<?xml", 5)) {
    const std::size_t close = text.find("?>");
    const std::string declaration = text.substr(0, close);
    const std::size_t encoding = declaration.find("encoding");
    if (encoding != std::string::npos) {
      // The value may stand in either kind of quotes and ends at the same kind that opened it. If
      // the quotes are incomplete, the name stays empty and the file is refused.
      const std::size_t quote = declaration.find_first_of("\"'", encoding);
      const std::size_t end = quote == std::string::npos
                                  ? std::string::npos
                                  : declaration.find(declaration[quote], quote + 1);
      std::string name = quote == std::string::npos || end == std::string::npos
                             ? std::string()
                             : declaration.substr(quote + 1, end - quote - 1);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Plain ASCII is accepted because its bytes mean the same in UTF-8. The name was put in
      // lower case above, so UTF-8 and utf-8 are alike, and the message shows it that way.
      if (name != "utf-8" && name != "utf8" && name != "us-ascii" && name != "ascii") {
        Refuse(original,
               "shapes can be added only to a file in UTF-8, and this one declares the "
               "encoding \"" +
                   name + "\"");
      }
    }
  }
}

}  // namespace

std::string AnnotationFileWithShapesText(const std::string& original,
                                         const std::vector<AnnotationShape>& shapes) {
  quorin::reading::LoadingOptions quietly;
  quietly.print_path = false;
  // Parsed to learn the root's name and its number of elements; the document itself is not changed
  // or saved. A file that cannot be parsed ends here with an exception.
  const pugi::xml_document document = quorin::reading::LoadDocument(original, quietly);
  const std::string root = document.document_element().name();
  std::string text;
  {
    // Read a second time as raw bytes, since the parsed form no longer has the spacing and quotes
    // of the file. Binary mode keeps CRLF as it is on Windows.
    std::ifstream in(original, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error(original + ": cannot be read");
  }
  RequireUtf8(original, text);

  // A bare document serves as the parent, so that the new shapes can be checked and printed apart
  // from the original.
  pugi::xml_document added;
  for (const AnnotationShape& shape : shapes) {
    // Tests for the key and not its value, so even an empty mask_id is refused. Shapes are added
    // to the root here, and a mask named by one of them would otherwise be dropped.
    if (shape.record.count("mask_id") != 0) {
      Refuse(ShapeName(shape), "a shape added to a file cannot name a mask");
    }
    WriteShape(added, shape);
  }
  std::string insert;
  for (pugi::xml_node element : added.children()) {
    std::ostringstream one;
    // The depth of 1 indents the element one level, to match a child of the root.
    element.print(one, kIndent, pugi::format_indent, pugi::encoding_utf8, 1);
    insert += one.str();
  }

  // The position is where the root's end tag or its closing "/>" begins, in the same bytes that
  // are changed below.
  const auto [at, empty_root] = RootEnd(text, root);
  if (at == std::string::npos) {
    throw std::invalid_argument(original + ": the end of the file's root element was not found");
  }
  if (empty_root) {
    // <Annotation/>: it is opened for the shapes and closed after them.
    text.replace(at, 2, ">\n" + insert + "</" + root + ">");
  } else {
    // The new elements stand on lines of their own, indented one level below
    // the root element, just before its end tag's line.
    std::size_t line_start = at;
    // Goes back over the indentation of the end tag, so that the shapes can be put before it and
    // the tag keeps its own.
    while (line_start > 0 && (text[line_start - 1] == ' ' || text[line_start - 1] == '\t')) {
      --line_start;
    }
    const bool own_line = line_start == 0 || text[line_start - 1] == '\n';
    // The line break just before the end tag decides for the inserted text; when it is CRLF, the
    // line feeds that pugixml printed are changed to match.
    if (own_line && line_start >= 2 && text[line_start - 2] == '\r') {
      std::string crlf;
      for (const char c : insert) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      insert = std::move(crlf);
    }
    if (own_line) {
      text.insert(line_start, insert);
    } else {
      // The printed shapes end with a line feed, so the one added in front is all that is needed:
      // the end tag then starts a new line.
      text.insert(at, "\n" + insert);
    }
  }
  RequireShapesInRoot(text, document, shapes.size());
  return text;
}

// Writes a copy of the original with the shapes added; the two paths must not lead to the same
// file.
void WriteAnnotationFileWithShapes(const std::string& original, const std::string& path,
                                   const std::vector<AnnotationShape>& shapes) {
  const std::string text = AnnotationFileWithShapesText(original, shapes);
  // Handed over as an input that the output must not be. Comparing the identity of the file and
  // not the path also covers a second path to the same file. If no identity can be had, the list
  // stays empty.
  const std::optional<quorin::files::FileIdentity> identity = quorin::files::IdentityOf(original);
  std::vector<quorin::files::FileIdentity> inputs;
  if (identity) inputs.push_back(*identity);
  quorin::files::ReplaceFileContents(
      path, [&text](const quorin::files::TextSink& write) { write(text); },
      "cannot write the annotation file ", inputs);
}
