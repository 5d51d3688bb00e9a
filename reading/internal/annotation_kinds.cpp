#include "reading/internal/annotation_kinds.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "reading/internal/element_walk.h"

namespace quorin::reading {
namespace {

const std::vector<AttributeField> kSharedAttributes = {
    {"index", "Index"}, {"color", "Color"}, {"description", "Description"}, {"label", "Label"}};

const std::vector<AttributeField> kMaskAttributes = {
    {"description", "Description"}, {"index", "Index"}, {"color", "Color"}};

const std::vector<AttributeField> kTextAttributes = {{"index", "Index"},
                                                     {"labelColor", "LabelColor"},
                                                     {"textColor", "TextColor"},
                                                     {"shadowColor", "ShadowColor"},
                                                     {"backgroundColor", "BackgroundColor"},
                                                     {"description", "Description"},
                                                     {"label", "Label"}};

const std::vector<AttributeField> kArrowTextAttributes = {{"index", "Index"},
                                                          {"color", "Color"},
                                                          {"textColor", "TextColor"},
                                                          {"shadowColor", "ShadowColor"},
                                                          {"backgroundColor", "BackgroundColor"},
                                                          {"description", "Description"},
                                                          {"label", "Label"}};

const ChildTextField kCenter = {"center", "Center"};
const ChildTextField kCenterElement = {"center", "Center", true, true};
const ChildTextField kStartPoint = {"start_point", "StartPoint"};
const ChildTextField kEndPoint = {"end_point", "EndPoint"};
const PointListField kPointsBelowPoints = {"points", "Points", "Point"};
const std::vector<PointListField> kCompoundPointLists = {{"polyline_points", "PolyLine", "Point"},
                                                         {"angle_points", "Angle", "Point"}};
const std::vector<FirstMatchField> kCompoundCentres = {{"polyline_center", "PolyLine", "Center"},
                                                       {"angle_center", "Angle", "Center"}};

constexpr Listing kEvery = Listing::kEveryKind;
constexpr IndexRule kAnyIndex = IndexRule::kAny;
constexpr IndexRule kNeedsIndex = IndexRule::kNonEmpty;
constexpr MaskRule kNoMask = MaskRule::kIgnored;
constexpr MaskRule kMaskId = MaskRule::kRecorded;

}  // namespace

const PointListField kDirectPoints = {"points", nullptr, "Point"};

namespace {

// Their centre is the first Center element, as the relative query "Center"
// selects it.
AnnotationKind RectangleOrCircle(const char* element) {
  return {element,           kEvery,           kAnyIndex,       kMaskId,
          kSharedAttributes, {kCenterElement}, {kDirectPoints}, {}};
}

constexpr std::size_t kKindCount = 16;

// In the order of Kind. This and the tables made from it are never
// destroyed: a thread that Python leaves running at its exit (a daemon
// thread) may still be reading when the process destroys its static objects.
const std::array<AnnotationKind, kKindCount>& kKinds = *new std::array<AnnotationKind, kKindCount>{{
    RectangleOrCircle("Rectangle"),
    RectangleOrCircle("Circle"),
    {"Ellipse",
     kEvery,
     kAnyIndex,
     kMaskId,
     kSharedAttributes,
     {kCenter, {"height_point", "HeightPoint"}},
     {{"axis_points", "AxisPoints", "Point"}, kPointsBelowPoints},
     {}},
    {"Polygon", kEvery, kAnyIndex, kMaskId, kSharedAttributes, {kCenter}, {kDirectPoints}, {}},
    {"FreehandContour",
     kEvery,
     kAnyIndex,
     kMaskId,
     kSharedAttributes,
     {kCenter},
     {kPointsBelowPoints},
     {}},
    {"PolyLine", kEvery, kNeedsIndex, kNoMask, kSharedAttributes, {kCenter}, {kDirectPoints}, {}},
    {"FreehandPolyLine",
     kEvery,
     kAnyIndex,
     kNoMask,
     kSharedAttributes,
     {kCenter},
     {kPointsBelowPoints},
     {}},
    {"PointObject", kEvery, kAnyIndex, kNoMask, kSharedAttributes, {}, {kDirectPoints}, {}},
    {"Ruler",
     kEvery,
     kAnyIndex,
     kNoMask,
     kSharedAttributes,
     {kCenter, kStartPoint, kEndPoint},
     {},
     {}},
    {"Text",
     kEvery,
     kNeedsIndex,
     kNoMask,
     kTextAttributes,
     {{"position", "Position"}, {"content", "Content", false}},
     {},
     {}},
    {"ArrowText",
     kEvery,
     kAnyIndex,
     kNoMask,
     kArrowTextAttributes,
     {kCenter, kStartPoint, kEndPoint, {"text", "Text", false}},
     {},
     {}},
    {"Line",
     kEvery,
     kAnyIndex,
     kNoMask,
     kSharedAttributes,
     {kCenter, kStartPoint, kEndPoint},
     {},
     {}},
    {"Angle", kEvery, kNeedsIndex, kNoMask, kSharedAttributes, {kCenter}, {kDirectPoints}, {}},
    {"CobbAngle",
     kEvery,
     kAnyIndex,
     kNoMask,
     kSharedAttributes,
     {},
     kCompoundPointLists,
     kCompoundCentres},
    {"Deviation",
     kEvery,
     kAnyIndex,
     kNoMask,
     kSharedAttributes,
     {},
     kCompoundPointLists,
     kCompoundCentres},
    {"Mask", Listing::kOwnReaderOnly, kAnyIndex, kNoMask, kMaskAttributes, {}, {}, {}},
}};

std::size_t PositionOf(const AnnotationKind& kind) {
  return static_cast<std::size_t>(&kind - kKinds.data());
}

// Appends as Join(texts, ",") does, without a string per piece: the
// separator goes in only once the result holds something.
void AppendJoined(std::string& joined, const char* text) {
  if (!joined.empty()) {
    joined += ',';
  }
  joined += text;
}

// A field that collects from below the kind's container children: a point
// list with a container, or a first match.
struct ContainerRule {
  std::size_t position;  // among the kind's sorted keys
  const char* container;
  std::size_t collected;  // into KindRules::names
  bool first_only;
};

// Where each field of a kind goes among the kind's keys, which are in
// ascending byte order, as an AnnotationRecord holds them.
struct KeyLayout {
  std::vector<const char*> keys;
  std::vector<std::size_t> attributes;
  std::vector<std::size_t> child_texts;
  std::vector<std::size_t> direct_point_lists;  // per point list without a container
  std::size_t mask_id = 0;

  explicit KeyLayout(const AnnotationKind& kind) {
    for (const AttributeField& field : kind.attributes) keys.push_back(field.key);
    for (const ChildTextField& field : kind.child_texts) keys.push_back(field.key);
    for (const PointListField& field : kind.point_lists) keys.push_back(field.key);
    for (const FirstMatchField& field : kind.first_matches) keys.push_back(field.key);
    if (kind.mask_rule == MaskRule::kRecorded) keys.push_back("mask_id");
    std::sort(keys.begin(), keys.end(), [](const char* a, const char* b) {
      return std::string_view(a) < std::string_view(b);
    });
    if (std::adjacent_find(keys.begin(), keys.end(), SameName) != keys.end()) {
      throw std::logic_error("a kind fills one key twice");
    }
    for (const AttributeField& field : kind.attributes) attributes.push_back(PositionOf(field.key));
    for (const ChildTextField& field : kind.child_texts)
      child_texts.push_back(PositionOf(field.key));
    for (const PointListField& field : kind.point_lists) {
      if (field.container == nullptr) direct_point_lists.push_back(PositionOf(field.key));
    }
    if (kind.mask_rule == MaskRule::kRecorded) mask_id = PositionOf("mask_id");
  }

  std::size_t PositionOf(const char* key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (SameName(keys[i], key)) return i;
    }
    throw std::logic_error("a kind has no such key");
  }
};

// Each kind's key layout and container fields, and the element names that
// container fields collect, each name once.
struct KindRules {
  std::vector<KeyLayout> layouts;
  std::array<std::vector<ContainerRule>, kKindCount> containers;
  std::vector<const char*> names;

  KindRules() {
    for (const AnnotationKind& kind : kKinds) {
      const KeyLayout& layout = layouts.emplace_back(kind);
      auto& rules = containers[PositionOf(kind)];
      for (const PointListField& field : kind.point_lists) {
        if (field.container != nullptr) {
          rules.push_back(
              {layout.PositionOf(field.key), field.container, NameIndex(field.element), false});
        }
      }
      for (const FirstMatchField& field : kind.first_matches) {
        rules.push_back(
            {layout.PositionOf(field.key), field.container, NameIndex(field.element), true});
      }
    }
  }

  std::size_t NameIndex(const char* name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (SameName(names[i], name)) return i;
    }
    names.push_back(name);
    return names.size() - 1;
  }
};

const KindRules& Rules() {
  static const KindRules& rules = *new KindRules();
  return rules;
}

const KeyLayout& LayoutOf(const AnnotationKind& kind) { return Rules().layouts[PositionOf(kind)]; }

// Kinds by the first character of their name and their name's length, so that
// an element is compared with one name at most rather than with every kind:
// most elements (points) have a name of no kind, and of no kind's length.
class KindsByInitial {
 public:
  explicit KindsByInitial(const std::vector<const AnnotationKind*>& kinds) : kinds_(kinds) {
    for (auto& list : candidates_) list.fill(Candidate{});
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      const auto initial = static_cast<unsigned char>(kinds_[i]->element[0]);
      auto& list = candidates_.at(initial);
      std::size_t free = 0;
      while (free < list.size() && list[free].index >= 0) ++free;
      if (free == list.size()) throw std::logic_error("too many kinds share an initial");
      list[free] = {static_cast<signed char>(i),
                    std::char_traits<char>::length(kinds_[i]->element)};
    }
  }

  const AnnotationKind* Find(const char* element_name) const {
    const auto initial = static_cast<unsigned char>(element_name[0]);
    if (initial >= candidates_.size() || candidates_[initial][0].index < 0) return nullptr;
    const std::size_t length = std::char_traits<char>::length(element_name);
    for (const Candidate& candidate : candidates_[initial]) {
      if (candidate.index < 0) break;
      if (candidate.length != length) continue;
      const AnnotationKind* kind = kinds_[static_cast<std::size_t>(candidate.index)];
      if (std::memcmp(element_name, kind->element, length) == 0) return kind;
    }
    return nullptr;
  }

  const std::vector<const AnnotationKind*>& kinds() const { return kinds_; }

 private:
  struct Candidate {
    signed char index = -1;
    std::size_t length = 0;
  };

  std::vector<const AnnotationKind*> kinds_;
  std::array<std::array<Candidate, 4>, 128> candidates_;
};

// Where the collector puts what it reads. A sink may take only the number of
// a kind's records (CountOnly, which counts the one found); otherwise it opens
// a record of the kind, takes its values by key position, either text of the
// document (Text) or a text that the collector goes on to reuse (Copy), and
// learns when the record is complete (Close).

// AnnotationRecords, handed on in document order of their elements. Records
// wait in a queue until every earlier one is complete.
class RecordSink {
 public:
  using Record = std::size_t;

  explicit RecordSink(const AnnotationVisitor& visit) : visit_(visit) {}

  bool CountOnly(const AnnotationKind&) { return false; }

  Record Open(const AnnotationKind& kind) {
    queue_.push_back({&kind, &LayoutOf(kind).keys, AnnotationRecord(), false});
    return first_sequence_ + queue_.size() - 1;
  }

  void Text(Record record, std::size_t position, const char* text) {
    Pending& pending = queue_[record - first_sequence_];
    pending.record.emplace((*pending.keys)[position], text);
  }

  void Copy(Record record, std::size_t position, const std::string& text) {
    Pending& pending = queue_[record - first_sequence_];
    // A copy of exactly the text's size: no value carries the slack of a
    // growing buffer.
    pending.record.emplace((*pending.keys)[position], text);
  }

  void Close(Record record) {
    queue_[record - first_sequence_].complete = true;
    while (!queue_.empty() && queue_.front().complete) {
      visit_(*queue_.front().kind, std::move(queue_.front().record));
      queue_.pop_front();
      ++first_sequence_;
    }
  }

 private:
  struct Pending {
    const AnnotationKind* kind;
    const std::vector<const char*>* keys;
    AnnotationRecord record;
    bool complete;
  };

  const AnnotationVisitor& visit_;
  std::deque<Pending> queue_;
  std::size_t first_sequence_ = 0;
};

// Flat records, one FlatKindRecords per kind in `recorded`, and a count of
// the records of each kind in `counted`.
class FlatSink {
 public:
  struct Record {
    FlatKindRecords* records;
    std::size_t first;
  };

  FlatSink(const std::vector<const AnnotationKind*>& recorded,
           const std::vector<const AnnotationKind*>& counted, FlatAnnotations& flat)
      : texts_(flat.texts) {
    flat.kinds.resize(recorded.size());
    for (std::size_t i = 0; i < recorded.size(); ++i) {
      flat.kinds[i].kind = recorded[i];
      flat.kinds[i].keys = &LayoutOf(*recorded[i]).keys;
      of_kind_[PositionOf(*recorded[i])] = &flat.kinds[i];
    }
    flat.counted.resize(counted.size());
    for (std::size_t i = 0; i < counted.size(); ++i) {
      flat.counted[i] = {counted[i], 0};
      count_of_kind_[PositionOf(*counted[i])] = &flat.counted[i].count;
    }
  }

  bool CountOnly(const AnnotationKind& kind) {
    std::size_t* const count = count_of_kind_[PositionOf(kind)];
    if (count == nullptr) return false;
    ++*count;
    return true;
  }

  Record Open(const AnnotationKind& kind) {
    FlatKindRecords& records = *of_kind_[PositionOf(kind)];
    const std::size_t first = records.values.size();
    records.values.resize(first + records.keys->size());
    return {&records, first};
  }

  void Text(Record record, std::size_t position, const char* text) {
    record.records->values[record.first + position] = SliceOf(text);
  }

  void Copy(Record record, std::size_t position, const std::string& text) {
    record.records->values[record.first + position] = texts_.Copy(text);
  }

  void Close(Record) {}

 private:
  TextStore& texts_;
  std::array<FlatKindRecords*, kKindCount> of_kind_{};
  std::array<std::size_t*, kKindCount> count_of_kind_{};
};

// Reads the records of the kinds that `kinds` finds into `sink`, in one walk,
// in time linear in the document and the records.
//
// Fields of the direct children are read when an annotation's element is
// reached. Fields that collect from below its container children
// ("PolyLine//Point") are filled as the walk passes their elements: while
// the walk is inside a container, the container's collecting slots are
// active, and each element of a collected name goes to every active slot of
// that name. Containers nest (a CobbAngle inside another one's PolyLine), so
// an element may go to several slots, one per container around it, exactly
// as each container's own XPath selection holds it; the work per element is
// the number of slots it fills, never a search. A first match needs only
// one element: the slots still waiting for one are always the latest active
// ones, so each is settled once.
//
// An annotation's record is complete when the walk leaves its element. Of a
// kind that the sink only counts, nothing is read or collected.
//
// The walk passes over the children of an annotation that has read them all
// already: one without container fields, outside every active container,
// whose children are no annotations and have no elements below them (as
// the points of most outlines are). Each such child is then visited once.
// Where a document comes from decides which of its nodes may have names: one
// that this library loaded keeps no processing instructions, so there every
// named node is an element; a caller's own may hold them.
enum class NamedNodes { kElementsOnly, kAnyKind };

template <typename Sink>
class AnnotationCollector {
 public:
  AnnotationCollector(const KindsByInitial& kinds, Sink& sink, NamedNodes named)
      : kinds_(kinds),
        sink_(sink),
        named_are_elements_(named == NamedNodes::kElementsOnly),
        active_(Rules().names.size()) {}

  WalkStep Element(const pugi::xml_node& node, int depth) {
    passed_over_ = 0;
    if (active_count_ > 0 || (!open_.empty() && open_.back().depth >= depth)) CloseFrom(depth);
    const char* const name = node.name();
    if (active_count_ > 0) Collect(node, name);
    if (!open_.empty() && open_.back().depth == depth - 1) OpenContainer(open_.back(), name, depth);
    if (const AnnotationKind* kind = kinds_.Find(name)) return Open(*kind, node, depth);
    return WalkStep::kInto;
  }

  void Finish() { CloseFrom(0); }

  // The children of the last element that the walk may pass over.
  std::size_t PassedOver() const { return passed_over_; }

  // No annotation whose record still takes texts from below its element.
  bool NoneOpen() const { return open_.empty(); }

 private:
  using Record = typename Sink::Record;

  struct Slot {
    std::string text;
    bool found = false;  // for a first match
  };

  struct ActiveSlot {
    int depth;  // of the container
    Slot* slot;
  };

  // The active slots of one collected element name.
  struct Active {
    std::vector<ActiveSlot> lists;
    std::vector<ActiveSlot> firsts;
  };

  struct OpenAnnotation {
    int depth;
    const AnnotationKind* kind;
    Record record;
    std::vector<Slot> slots;  // one per ContainerRule of the kind
  };

  // TextOf, in one call where the document is this library's: its parser
  // gives every text node a value, so that the first text child is the first
  // with a value.
  const char* TextOfElement(const pugi::xml_node& element) const {
    return named_are_elements_ ? element.child_value() : TextOf(element);
  }

  WalkStep Open(const AnnotationKind& kind, const pugi::xml_node& node, int depth) {
    if (kind.index_rule == IndexRule::kNonEmpty && *node.attribute("Index").value() == '\0') {
      return WalkStep::kInto;
    }
    if (sink_.CountOnly(kind)) return WalkStep::kInto;
    const Record record = sink_.Open(kind);
    const std::vector<ContainerRule>& rules = Rules().containers[PositionOf(kind)];
    const bool children_read =
        DirectFields(kind, node, record, rules.empty() && active_count_ == 0);
    if (rules.empty()) {
      sink_.Close(record);
      return children_read ? WalkStep::kOverLeafChildren : WalkStep::kInto;
    }
    open_.push_back({depth, &kind, record, std::vector<Slot>(rules.size())});
    for (Slot& slot : open_.back().slots) {
      if (spare_texts_.empty()) break;
      slot.text = std::move(spare_texts_.back());
      spare_texts_.pop_back();
    }
    return WalkStep::kInto;
  }

  // Whether the walk may pass over the element's children, when `may_pass`.
  bool DirectFields(const AnnotationKind& kind, const pugi::xml_node& element, Record record,
                    bool may_pass) {
    const KeyLayout& layout = LayoutOf(kind);
    AttributeFields(kind, layout, element, record);
    const bool children_read = ChildFields(kind, layout, element, record, may_pass);
    if (kind.mask_rule == MaskRule::kRecorded) {
      const pugi::xml_node parent = element.parent();
      if (HasName(parent, "Mask")) {
        sink_.Text(record, layout.mask_id, parent.attribute("Index").value());
      }
    }
    return children_read;
  }

  // One pass over the element's attributes; each field takes the first of its
  // name, as xml_node::attribute finds it, or the empty text.
  void AttributeFields(const AnnotationKind& kind, const KeyLayout& layout,
                       const pugi::xml_node& element, Record record) {
    const std::size_t count = kind.attributes.size();
    found_.assign(count, nullptr);
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
      const char* const name = attribute.name();
      for (std::size_t i = 0; i < count; ++i) {
        if (found_[i] == nullptr && SameName(name, kind.attributes[i].attribute)) {
          found_[i] = attribute.value();
          break;
        }
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      sink_.Text(record, layout.attributes[i], found_[i] == nullptr ? "" : found_[i]);
    }
  }

  // One pass over the element's children: a child text is that of the first
  // child of its name (xml_node::child, or the first element of the name),
  // a direct point list joins the texts of every child element of its name.
  // Returns, when `may_pass`, whether the children are leaves that the walk
  // may pass over: no annotations, nothing below them but texts.
  bool ChildFields(const AnnotationKind& kind, const KeyLayout& layout,
                   const pugi::xml_node& element, Record record, bool may_pass) {
    const std::size_t count = kind.child_texts.size();
    found_.assign(count, nullptr);
    joined_.resize(layout.direct_point_lists.size());
    for (std::string& joined : joined_) joined.clear();
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
      const char* const name = child.name();
      if (*name == '\0') {
        // An element of no name comes only from a caller's own document.
        may_pass = may_pass && child.type() != pugi::node_element;
        continue;
      }
      const bool is_element = named_are_elements_ || child.type() == pugi::node_element;
      for (std::size_t i = 0; i < count; ++i) {
        const ChildTextField& field = kind.child_texts[i];
        if (found_[i] == nullptr && (is_element || !field.elements_only) &&
            SameName(name, field.child)) {
          found_[i] = TextOfElement(child);
          break;
        }
      }
      if (!is_element) continue;
      if (may_pass) {
        may_pass = IsLeaf(child) && kinds_.Find(name) == nullptr;
        ++passed_over_;
      }
      std::size_t direct = 0;
      for (const PointListField& field : kind.point_lists) {
        if (field.container != nullptr) continue;
        if (SameName(name, field.element)) AppendJoined(joined_[direct], TextOfElement(child));
        ++direct;
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      sink_.Text(record, layout.child_texts[i], found_[i] == nullptr ? "" : found_[i]);
    }
    for (std::size_t i = 0; i < joined_.size(); ++i) {
      sink_.Copy(record, layout.direct_point_lists[i], joined_[i]);
    }
    if (!may_pass) passed_over_ = 0;
    return may_pass;
  }

  static bool IsLeaf(const pugi::xml_node& element) {
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element) return false;
    }
    return true;
  }

  void OpenContainer(OpenAnnotation& parent, const char* name, int depth) {
    const std::vector<ContainerRule>& rules = Rules().containers[PositionOf(*parent.kind)];
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const ContainerRule& rule = rules[i];
      Slot& slot = parent.slots[i];
      if (!SameName(name, rule.container) || slot.found) continue;
      Active& active = active_[rule.collected];
      (rule.first_only ? active.firsts : active.lists).push_back({depth, &slot});
      ++active_count_;
    }
  }

  void Collect(const pugi::xml_node& node, const char* node_name) {
    const std::vector<const char*>& names = Rules().names;
    for (std::size_t name = 0; name < active_.size(); ++name) {
      Active& active = active_[name];
      if ((active.lists.empty() && active.firsts.empty()) || !SameName(node_name, names[name])) {
        continue;
      }
      const char* const text = TextOfElement(node);
      for (const ActiveSlot& list : active.lists) AppendJoined(list.slot->text, text);
      for (auto first = active.firsts.rbegin(); first != active.firsts.rend(); ++first) {
        if (first->slot->found) break;
        first->slot->text = text;
        first->slot->found = true;
      }
    }
  }

  // Closes the containers and annotations that the walk has left: those at
  // `depth` and below it.
  void CloseFrom(int depth) {
    if (active_count_ > 0) {
      for (Active& active : active_) {
        for (std::vector<ActiveSlot>* slots : {&active.lists, &active.firsts}) {
          while (!slots->empty() && slots->back().depth >= depth) {
            slots->pop_back();
            --active_count_;
          }
        }
      }
    }
    while (!open_.empty() && open_.back().depth >= depth) CloseAnnotation();
  }

  void CloseAnnotation() {
    OpenAnnotation& open = open_.back();
    const std::vector<ContainerRule>& rules = Rules().containers[PositionOf(*open.kind)];
    for (std::size_t i = 0; i < rules.size(); ++i) {
      sink_.Copy(open.record, rules[i].position, open.slots[i].text);
      open.slots[i].text.clear();
      spare_texts_.push_back(std::move(open.slots[i].text));
    }
    sink_.Close(open.record);
    open_.pop_back();
  }

  const KindsByInitial& kinds_;
  Sink& sink_;
  const bool named_are_elements_;
  std::vector<Active> active_;
  std::size_t active_count_ = 0;
  // A deque, so that the slots of open annotations stay where the active
  // slots point while others open and close.
  std::deque<OpenAnnotation> open_;
  // Reused from element to element.
  std::vector<const char*> found_;
  std::vector<std::string> joined_;
  std::size_t passed_over_ = 0;
  // Slot buffers of closed annotations, kept for the next ones: a long point
  // list then grows its buffer once, not once per annotation.
  std::vector<std::string> spare_texts_;
};

const KindsByInitial& EveryKindByInitial() {
  static const KindsByInitial& kinds = *new KindsByInitial(EveryAnnotationKind());
  return kinds;
}

template <typename Sink, typename Walk>
void CollectAnnotations(const KindsByInitial& kinds, Sink& sink, NamedNodes named, Walk walk,
                        const RecordsComplete& complete = {}) {
  AnnotationCollector<Sink> collector(kinds, sink, named);
  if (!complete) {
    walk([&collector](const pugi::xml_node& node, int depth) {
      return collector.Element(node, depth);
    });
  } else {
    std::size_t elements = 0;
    walk([&](const pugi::xml_node& node, int depth) {
      const WalkStep step = collector.Element(node, depth);
      // The children passed over count as the walk's elements too.
      elements += 1 + (step == WalkStep::kOverLeafChildren ? collector.PassedOver() : 0);
      if (elements >= kElementsBetweenCompletes && collector.NoneOpen()) {
        elements = 0;
        complete();
      }
      return step;
    });
  }
  collector.Finish();
}

template <typename Walk>
void VisitAnnotations(const KindsByInitial& kinds, const AnnotationVisitor& visit, NamedNodes named,
                      Walk walk) {
  RecordSink sink(visit);
  CollectAnnotations(kinds, sink, named, walk);
}

// The flat readers serve the path forms, whose documents this library loads.
template <typename Walk>
void CollectFlat(const KindsByInitial& kinds, FlatAnnotations& flat, Walk walk,
                 const RecordsComplete& complete = {}) {
  FlatSink sink(kinds.kinds(), {}, flat);
  CollectAnnotations(kinds, sink, NamedNodes::kElementsOnly, walk, complete);
}

// The fifteen kinds in ascending order of element name, as AnnotationsByType
// holds them.
const KindsByInitial& EveryKindByName() {
  static const KindsByInitial& kinds = *new KindsByInitial([] {
    std::vector<const AnnotationKind*> by_name = EveryAnnotationKind();
    std::sort(by_name.begin(), by_name.end(), [](const AnnotationKind* a, const AnnotationKind* b) {
      return std::string_view(a->element) < std::string_view(b->element);
    });
    return by_name;
  }());
  return kinds;
}

}  // namespace

const AnnotationKind& KindOf(Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

bool ReadersReadElementNamed(const char* name) {
  for (const AnnotationKind& kind : kKinds) {
    if (SameName(name, kind.element)) return true;
  }
  for (const char* section : {kImageInformationSection, kUserSection, kLabelListSection}) {
    if (SameName(name, section)) return true;
  }
  return false;
}

LoadingOptions LoadingAgain() {
  LoadingOptions options;
  options.print_path = false;
  return options;
}

const std::vector<const AnnotationKind*>& EveryAnnotationKind() {
  static const std::vector<const AnnotationKind*>& kinds =
      *new std::vector<const AnnotationKind*>([] {
        std::vector<const AnnotationKind*> listed;
        for (const AnnotationKind& kind : kKinds) {
          if (kind.listing == Listing::kEveryKind) listed.push_back(&kind);
        }
        return listed;
      }());
  return kinds;
}

void JoinDirectPointTexts(const pugi::xml_node& element, const PointListField& field,
                          std::string& joined) {
  joined.clear();
  ForEachChildElement(element, field.element, [&joined](const pugi::xml_node& point) {
    AppendJoined(joined, TextOf(point));
  });
}

const char* CoordinateKey(const AnnotationKind& kind, const std::string& key) {
  for (const ChildTextField& field : kind.child_texts) {
    if (field.coordinates && key == field.key) return field.key;
  }
  for (const PointListField& field : kind.point_lists) {
    if (key == field.key) return field.key;
  }
  for (const FirstMatchField& field : kind.first_matches) {
    if (key == field.key) return field.key;
  }
  return nullptr;
}

void ForEachAnnotation(const pugi::xml_document& document, const AnnotationVisitor& visit) {
  VisitAnnotations(EveryKindByInitial(), visit, NamedNodes::kAnyKind,
                   [&document](auto element) { ForEachElementBelow(document, element); });
}

void ForEachAnnotationReleasing(pugi::xml_document& document, const AnnotationVisitor& visit) {
  VisitAnnotations(EveryKindByInitial(), visit, NamedNodes::kAnyKind, [&document](auto element) {
    ForEachElementReleasingSubtrees(document, element);
  });
}

AnnotationList ReadKind(Kind kind, const pugi::xml_document& document) {
  AnnotationList records;
  const KindsByInitial only_this_kind({&KindOf(kind)});
  VisitAnnotations(
      only_this_kind,
      [&records](const AnnotationKind&, AnnotationRecord&& record) {
        records.push_back(std::move(record));
      },
      NamedNodes::kAnyKind, [&document](auto element) { ForEachElementBelow(document, element); });
  return records;
}

AnnotationList ReadKindOfFile(Kind kind, const std::string& path) {
  PieceReader reader(path, &ReadersReadElementNamed);
  {
    AnnotationList records;
    bool read = false;
    VisitAnnotations(
        KindsByInitial({&KindOf(kind)}),
        [&records](const AnnotationKind&, AnnotationRecord&& record) {
          records.push_back(std::move(record));
        },
        NamedNodes::kElementsOnly,
        [&reader, &read](auto element) { read = ForEachElementInPieces(reader, element); });
    if (read) return records;
  }
  DocumentForReading loaded(path, LoadingAgain(), reader);
  return ReadKind(kind, loaded.document());
}

bool ForEachAnnotation(PieceReader& reader, const AnnotationVisitor& visit) {
  bool read = false;
  VisitAnnotations(
      EveryKindByInitial(), visit, NamedNodes::kElementsOnly,
      [&reader, &read](auto element) { read = ForEachElementInPieces(reader, element); });
  return read;
}

bool ReadEveryKindFlat(PieceReader& reader, FlatAnnotations& flat,
                       const RecordsComplete& complete) {
  bool read = false;
  CollectFlat(
      EveryKindByName(), flat,
      [&reader, &read](auto element) { read = ForEachElementInPieces(reader, element); }, complete);
  return read;
}

bool ReadKindFlat(Kind kind, PieceReader& reader, FlatAnnotations& flat) {
  const KindsByInitial only_this_kind({&KindOf(kind)});
  bool read = false;
  CollectFlat(only_this_kind, flat,
              [&reader, &read](auto element) { read = ForEachElementInPieces(reader, element); });
  return read;
}

void ReadEveryKindFlat(pugi::xml_document& document, FlatAnnotations& flat,
                       const RecordsComplete& complete) {
  CollectFlat(
      EveryKindByName(), flat,
      [&document](auto element) { ForEachElementReleasingSubtrees(document, element); }, complete);
}

void ReadKindsFlatCountingOthers(pugi::xml_document& document, const std::vector<Kind>& recorded,
                                 FlatAnnotations& flat, const ElementVisitor& visit) {
  std::vector<const AnnotationKind*> recorded_kinds;
  for (const Kind kind : recorded) recorded_kinds.push_back(&KindOf(kind));
  std::vector<const AnnotationKind*> counted_kinds;
  for (const AnnotationKind* kind : EveryAnnotationKind()) {
    if (std::find(recorded_kinds.begin(), recorded_kinds.end(), kind) == recorded_kinds.end()) {
      counted_kinds.push_back(kind);
    }
  }
  FlatSink sink(recorded_kinds, counted_kinds, flat);
  CollectAnnotations(EveryKindByInitial(), sink, NamedNodes::kElementsOnly,
                     [&document, &visit](auto element) {
                       ForEachElementReleasingSubtrees(
                           document, [&visit, &element](const pugi::xml_node& node, int depth) {
                             visit(node);
                             return element(node, depth);
                           });
                     });
}

void ReadKindFlat(Kind kind, const pugi::xml_document& document, FlatAnnotations& flat) {
  const KindsByInitial only_this_kind({&KindOf(kind)});
  CollectFlat(only_this_kind, flat,
              [&document](auto element) { ForEachElementBelow(document, element); });
}

}  // namespace quorin::reading
