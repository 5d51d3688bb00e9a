/*
 * Gathers the texts of a document's area shapes in one walk over its elements, and counts the
 * elements of the other annotation kinds. Rules() turns the kinds' table into lookup lists on
 * first use. WalkAreaShapes hands each element with its depth to AreaShapeWalker, which fills a
 * shape's record from its attributes and direct children at once, and from its containers as the
 * walk goes through them. The point texts of all shapes share one vector of pieces, chained by
 * index; ReadJoinedNumbers later follows one chain and reads its numbers as if the pieces were
 * joined by commas.
 */
#include "dataset/area_shape_walk.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "reading/internal/element_walk.h"
#include "reading/internal/numbers.h"

namespace quorin::dataset {
namespace {

using quorin::reading::AnnotationKind;
using quorin::reading::HasName;
using quorin::reading::SameName;
using quorin::reading::SliceOf;
using quorin::reading::TextSlice;

// Where the fields of a kind's records go, made from the kinds' table by
// their keys.
struct TextField {
  const char* name;  // the attribute or the child
  TextSlice AreaShapeFields::*field;
};

// Without a container, only the shape's direct children named `element` are taken; with one, such
// elements at any depth inside the container are.
struct ListField {
  const char* container;  // nullptr: the direct children
  const char* element;
  PointTexts AreaShapeFields::*field;
};

// The two sorts of list are kept apart because direct ones are complete as soon as the shape is
// reached, while the others fill up as the walk goes on. ActiveList points into `container_lists`,
// so a rule must not change once it is built.
struct KindRule {
  const AnnotationKind* kind;
  std::vector<TextField> attributes;
  std::vector<TextField> child_texts;
  std::vector<ListField> direct_lists;
  std::vector<ListField> container_lists;
  bool mask_id;
};

// An unknown key throws, so that a field added to the kinds' table stops the building of the rules
// instead of being dropped unnoticed.
TextSlice AreaShapeFields::*TextFieldOf(std::string_view key) {
  if (key == "label") return &AreaShapeFields::label;
  if (key == "index") return &AreaShapeFields::index;
  if (key == "color") return &AreaShapeFields::color;
  if (key == "description") return &AreaShapeFields::description;
  if (key == "center") return &AreaShapeFields::center;
  if (key == "height_point") return &AreaShapeFields::height_point;
  throw std::logic_error("an area kind has a text field that the walk does not keep");
}

PointTexts AreaShapeFields::*ListFieldOf(std::string_view key) {
  if (key == "points") return &AreaShapeFields::points;
  if (key == "axis_points") return &AreaShapeFields::axis_points;
  throw std::logic_error("an area kind has a point list that the walk does not keep");
}

KindRule RuleOf(quorin::reading::Kind kind) {
  const AnnotationKind& of = quorin::reading::KindOf(kind);
  KindRule rule{&of, {}, {}, {}, {}, of.mask_rule == quorin::reading::MaskRule::kRecorded};
  for (const auto& field : of.attributes) {
    rule.attributes.push_back({field.attribute, TextFieldOf(field.key)});
  }
  for (const auto& field : of.child_texts) {
    rule.child_texts.push_back({field.child, TextFieldOf(field.key)});
  }
  for (const auto& field : of.point_lists) {
    const ListField list{field.container, field.element, ListFieldOf(field.key)};
    (field.container == nullptr ? rule.direct_lists : rule.container_lists).push_back(list);
  }
  if (!of.first_matches.empty()) throw std::logic_error("an area kind has a first match");
  return rule;
}

// An element name that the walk reads: an area kind (kWalkedAreaKinds
// position) or a counted one.
struct NamedKind {
  const char* name;
  std::size_t area;  // kNotArea for a counted kind
  // Position in AreaShapes::counted; it is 0 and means nothing for an area kind, so test `area`
  // first.
  std::size_t counted;
  bool needs_index;
};

constexpr std::size_t kNotArea = static_cast<std::size_t>(-1);

struct WalkRules {
  std::array<KindRule, kWalkedAreaKinds.size()> areas;
  std::vector<const char*> counted_names;
  // By the name's first byte.
  std::array<std::vector<NamedKind>, 256> by_initial;
};

// Never destroyed, as the reading's own tables: a worker may outlive the
// process's static objects.
const WalkRules& Rules() {
  static const WalkRules& rules = *new WalkRules([] {
    WalkRules made;
    for (std::size_t i = 0; i < kWalkedAreaKinds.size(); ++i) {
      made.areas[i] = RuleOf(kWalkedAreaKinds[i]);
    }
    for (const AnnotationKind* kind : quorin::reading::EveryAnnotationKind()) {
      std::size_t area = kNotArea;
      for (std::size_t i = 0; i < kWalkedAreaKinds.size(); ++i) {
        // Compares addresses, not names: KindOf and EveryAnnotationKind must hand out the same
        // table entries, or an area kind would be counted instead of recorded.
        if (made.areas[i].kind == kind) area = i;
      }
      std::size_t counted = 0;
      if (area == kNotArea) {
        // Taken before the push, so the first counted kind gets 0 and the next 1. The walker's
        // constructor lays out `shapes.counted` in this same order.
        counted = made.counted_names.size();
        made.counted_names.push_back(kind->element);
      }
      const bool needs_index = kind->index_rule == quorin::reading::IndexRule::kNonEmpty;
      made.by_initial[static_cast<unsigned char>(kind->element[0])].push_back(
          {kind->element, area, counted, needs_index});
    }
    return made;
  }());
  return rules;
}

const NamedKind* FindKind(const char* name) {
  // The cast keeps a byte above 127 from becoming a negative index where char is signed.
  for (const NamedKind& kind : Rules().by_initial[static_cast<unsigned char>(*name)]) {
    if (SameName(name, kind.name)) return &kind;
  }
  return nullptr;
}

class AreaShapeWalker {
 public:
  explicit AreaShapeWalker(AreaShapes& shapes) : shapes_(shapes), rules_(Rules()) {
    shapes_.counted.clear();
    for (const char* name : rules_.counted_names) shapes_.counted.emplace_back(name, 0);
  }

  // The order matters. Closing first leaves only ancestors of `node` on the stacks. Collecting
  // comes before opening containers, so a container never collects itself. Opening the shape comes
  // last, since its own depth on top of `open_` would fail the parent test. With a shape at depth
  // 3 and its container at 4, a point at 5 is collected, and the next element at 3 closes both.
  void Element(const pugi::xml_node& node, int depth) {
    CloseFrom(depth);
    if (!active_.empty()) Collect(node);
    if (!open_.empty() && open_.back().depth == depth - 1) OpenContainers(node, depth);
    if (const NamedKind* kind = FindKind(node.name())) Open(*kind, node, depth);
  }

 private:
  // A shape whose point lists still take texts from below its element.
  struct OpenShape {
    int depth;
    std::size_t area;
    std::size_t record;
  };

  // A container of an open shape that the walk is inside.
  struct ActiveList {
    int depth;
    std::size_t area;
    // An index, not a pointer: a nested shape of the same kind may grow the vector and move its
    // records.
    std::size_t record;
    const ListField* list;
  };

  AreaShapeFields& Record(std::size_t area, std::size_t record) {
    return shapes_.kinds[area][record];
  }

  void Append(PointTexts& texts, const char* text) {
    const std::size_t size = std::strlen(text);
    // Pieces of different shapes can interleave in the vector, so each list links its own by
    // index, which stays valid when the vector grows. The piece keeps the pointer, not a copy, so
    // the text must outlive it.
    const std::size_t piece = shapes_.pieces.size();
    shapes_.pieces.push_back({{text, size, true}, PointTexts::kEnd});
    if (texts.first == PointTexts::kEnd) {
      texts.first = piece;
    } else {
      shapes_.pieces[texts.last].next = piece;
    }
    texts.last = piece;
    if (size > 0) texts.joined_non_empty = true;
  }

  void Open(const NamedKind& named, const pugi::xml_node& node, int depth) {
    // A missing attribute gives the empty text in pugixml, so absent and empty Index alike leave
    // the element neither recorded nor counted.
    if (named.needs_index && *node.attribute("Index").value() == '\0') return;
    if (named.area == kNotArea) {
      ++shapes_.counted[named.counted].second;
      return;
    }
    const KindRule& rule = rules_.areas[named.area];
    std::vector<AreaShapeFields>& records = shapes_.kinds[named.area];
    records.emplace_back();
    const std::size_t record = records.size() - 1;
    // The reference to the new record stays valid throughout, as DirectFields adds to the pieces
    // but not to the records.
    DirectFields(rule, node, records.back());
    if (!rule.container_lists.empty()) open_.push_back({depth, named.area, record});
  }

  // Each field takes the first attribute or child of its name, or the empty
  // text; a direct list, the texts of every child of its name.
  void DirectFields(const KindRule& rule, const pugi::xml_node& element, AreaShapeFields& fields) {
    for (const TextField& field : rule.attributes) fields.*field.field = SliceOf("");
    // One bit per entry of the rule's list, set once the entry has its value, so that a repeated
    // name is ignored. The list may have no more entries than `unsigned` has bits.
    unsigned found_attributes = 0;
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
      const char* const name = attribute.name();
      for (std::size_t i = 0; i < rule.attributes.size(); ++i) {
        if ((found_attributes & (1u << i)) == 0 && SameName(name, rule.attributes[i].name)) {
          fields.*rule.attributes[i].field = SliceOf(attribute.value());
          found_attributes |= 1u << i;
          break;
        }
      }
    }
    for (const TextField& field : rule.child_texts) fields.*field.field = SliceOf("");
    unsigned found_children = 0;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
      const char* const name = child.name();
      // Text nodes and the like have no name in pugixml.
      if (*name == '\0') continue;
      for (std::size_t i = 0; i < rule.child_texts.size(); ++i) {
        if ((found_children & (1u << i)) == 0 && SameName(name, rule.child_texts[i].name)) {
          fields.*rule.child_texts[i].field = SliceOf(quorin::reading::TextOf(child));
          found_children |= 1u << i;
          break;
        }
      }
      // Not an alternative to the loop above: a child taken as a text field is still offered to
      // the lists, and every match is appended.
      for (const ListField& list : rule.direct_lists) {
        if (SameName(name, list.element)) {
          Append(fields.*list.field, quorin::reading::TextOf(child));
        }
      }
    }
    if (rule.mask_id) {
      const pugi::xml_node parent = element.parent();
      if (HasName(parent, "Mask")) fields.mask_id = SliceOf(parent.attribute("Index").value());
    }
  }

  void OpenContainers(const pugi::xml_node& node, int depth) {
    const OpenShape& shape = open_.back();
    // No break after a match, since several lists may name the same container.
    for (const ListField& list : rules_.areas[shape.area].container_lists) {
      if (HasName(node, list.container)) active_.push_back({depth, shape.area, shape.record, &list});
    }
  }

  void Collect(const pugi::xml_node& node) {
    const char* text = nullptr;
    // With nested shapes, one element can belong to containers of several of them and is appended
    // to each; its text is looked up only once.
    for (const ActiveList& active : active_) {
      if (!HasName(node, active.list->element)) continue;
      if (text == nullptr) text = quorin::reading::TextOf(node);
      Append(Record(active.area, active.record).*active.list->field, text);
    }
  }

  // Leaves the containers and shapes that the walk has left: those at
  // `depth` and below it.
  void CloseFrom(int depth) {
    while (!active_.empty() && active_.back().depth >= depth) active_.pop_back();
    while (!open_.empty() && open_.back().depth >= depth) open_.pop_back();
  }

  AreaShapes& shapes_;
  const WalkRules& rules_;
  // A stack of ancestors, depths strictly rising, so its last entry is the innermost shape.
  std::vector<OpenShape> open_;
  std::vector<ActiveList> active_;
};

// The refusal of an empty token, in the strict reader's own words.
bool RefuseEmptyToken(std::vector<double>& values, std::vector<core::PlainDecimal>& digits,
                      std::string& problem) {
  // A lone comma is an empty token followed by its separator.
  return quorin::reading::AppendStrictNumbers(",", 1, values, digits, problem);
}

}  // namespace

void WalkAreaShapes(pugi::xml_document& document, AreaShapes& shapes,
                    const std::function<void(const pugi::xml_node&)>& visit) {
  AreaShapeWalker walker(shapes);
  quorin::reading::ForEachElementReleasingSubtrees(
      document, [&visit, &walker](const pugi::xml_node& node, int depth) {
        visit(node);
        walker.Element(node, depth);
      });
}

// The joined text's tokens are its pieces' tokens in order: a piece's last
// token ends at the comma that the next piece brings, and the joined text's
// own last token is none when it is empty (a trailing comma starts no
// token). Until a piece is not empty the joined text is empty, and takes no
// comma.
bool ReadJoinedNumbers(const AreaShapes& shapes, const PointTexts& texts,
                       std::vector<double>& values, std::vector<core::PlainDecimal>& digits,
                       std::string& problem) {
  // After a false return both vectors may hold the numbers read before the refusal.
  values.clear();
  digits.clear();
  bool started = false;
  // The last token of the pieces so far, unread until it is known whether another piece follows.
  // For "1,2" then "3": "1," is read and "2" held; the second piece has "2" read and "3" held; the
  // end reads "3".
  TextSlice held;
  for (std::size_t piece = texts.first; piece != PointTexts::kEnd;
       piece = shapes.pieces[piece].next) {
    const TextSlice& text = shapes.pieces[piece].text;
    if (!started) {
      if (text.size == 0) continue;
      started = true;
    } else if (held.size == 0) {
      // The text so far ended in a comma and the join adds another: "1," then "2" makes "1,,2".
      if (!RefuseEmptyToken(values, digits, problem)) return false;
    } else if (!quorin::reading::AppendStrictNumbers(held.data, held.size, values, digits,
                                                     problem)) {
      return false;
    }
    const void* const found = memrchr(text.data, ',', text.size);
    if (found == nullptr) {
      held = text;
      continue;
    }
    const auto* const comma = static_cast<const char*>(found);
    // Counts the comma in, so the reader sees the tokens up to it as ended, and an empty one
    // before it is not lost.
    const auto before = static_cast<std::size_t>(comma + 1 - text.data);
    if (!quorin::reading::AppendStrictNumbers(text.data, before, values, digits, problem)) {
      return false;
    }
    held = {comma + 1, text.size - before, true};
  }
  // An empty rest, or no text at all, adds no number and is not an error.
  if (started && held.size > 0) {
    return quorin::reading::AppendStrictNumbers(held.data, held.size, values, digits, problem);
  }
  return true;
}

}  // namespace quorin::dataset
