#include "reading/internal/annotation_kinds.h"

#include <array>
#include <deque>
#include <stdexcept>
#include <utility>

#include "reading/internal/element_walk.h"

namespace quorin::reading {
namespace {

const std::vector<AttributeField> kSharedAttributes = {
    {"index", "Index"}, {"color", "Color"}, {"description", "Description"}, {"label", "Label"}};

const std::vector<AttributeField> kMaskAttributes = {
    {"description", "Description"}, {"index", "Index"}, {"color", "Color"}};

const std::vector<AttributeField> kTextAttributes = {
    {"index", "Index"},           {"labelColor", "LabelColor"},
    {"textColor", "TextColor"},   {"shadowColor", "ShadowColor"},
    {"backgroundColor", "BackgroundColor"}, {"description", "Description"},
    {"label", "Label"}};

const std::vector<AttributeField> kArrowTextAttributes = {
    {"index", "Index"},           {"color", "Color"},
    {"textColor", "TextColor"},   {"shadowColor", "ShadowColor"},
    {"backgroundColor", "BackgroundColor"}, {"description", "Description"},
    {"label", "Label"}};

const ChildTextField kCenter = {"center", "Center"};
const ChildTextField kStartPoint = {"start_point", "StartPoint"};
const ChildTextField kEndPoint = {"end_point", "EndPoint"};
const PointListField kPointsBelowPoints = {"points", "Points", "Point"};
const std::vector<PointListField> kCompoundPointLists = {
    {"polyline_points", "PolyLine", "Point"}, {"angle_points", "Angle", "Point"}};
const std::vector<FirstMatchField> kCompoundCentres = {
    {"polyline_center", "PolyLine", "Center"}, {"angle_center", "Angle", "Center"}};

constexpr Listing kEvery = Listing::kEveryKind;
constexpr IndexRule kAnyIndex = IndexRule::kAny;
constexpr IndexRule kNeedsIndex = IndexRule::kNonEmpty;
constexpr MaskRule kNoMask = MaskRule::kIgnored;
constexpr MaskRule kMaskId = MaskRule::kRecorded;

}  // namespace

const PointListField kDirectPoints = {"points", nullptr, "Point"};

namespace {

// In the order of Kind.
const std::array<AnnotationKind, 16> kKinds = {{
    {"Rectangle", kEvery, kAnyIndex, kMaskId, kSharedAttributes, {kCenter}, {kDirectPoints}, {}},
    {"Circle", kEvery, kAnyIndex, kMaskId, kSharedAttributes, {kCenter}, {kDirectPoints}, {}},
    {"Ellipse", kEvery, kAnyIndex, kMaskId, kSharedAttributes,
     {kCenter, {"height_point", "HeightPoint"}},
     {{"axis_points", "AxisPoints", "Point"}, kPointsBelowPoints}, {}},
    {"Polygon", kEvery, kAnyIndex, kMaskId, kSharedAttributes, {kCenter}, {kDirectPoints}, {}},
    {"FreehandContour", kEvery, kAnyIndex, kMaskId, kSharedAttributes, {kCenter},
     {kPointsBelowPoints}, {}},
    {"PolyLine", kEvery, kNeedsIndex, kNoMask, kSharedAttributes, {kCenter}, {kDirectPoints}, {}},
    {"FreehandPolyLine", kEvery, kAnyIndex, kNoMask, kSharedAttributes, {kCenter},
     {kPointsBelowPoints}, {}},
    {"PointObject", kEvery, kAnyIndex, kNoMask, kSharedAttributes, {}, {kDirectPoints}, {}},
    {"Ruler", kEvery, kAnyIndex, kNoMask, kSharedAttributes, {kCenter, kStartPoint, kEndPoint},
     {}, {}},
    {"Text", kEvery, kNeedsIndex, kNoMask, kTextAttributes,
     {{"position", "Position"}, {"content", "Content", false}}, {}, {}},
    {"ArrowText", kEvery, kAnyIndex, kNoMask, kArrowTextAttributes,
     {kCenter, kStartPoint, kEndPoint, {"text", "Text", false}}, {}, {}},
    {"Line", kEvery, kAnyIndex, kNoMask, kSharedAttributes, {kCenter, kStartPoint, kEndPoint},
     {}, {}},
    {"Angle", kEvery, kNeedsIndex, kNoMask, kSharedAttributes, {kCenter}, {kDirectPoints}, {}},
    {"CobbAngle", kEvery, kAnyIndex, kNoMask, kSharedAttributes, {}, kCompoundPointLists,
     kCompoundCentres},
    {"Deviation", kEvery, kAnyIndex, kNoMask, kSharedAttributes, {}, kCompoundPointLists,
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
  const char* key;
  const char* container;
  std::size_t collected;  // into ContainerRules::names
  bool first_only;
};

// The container fields of every kind, and the element names they collect,
// each name once.
struct ContainerRules {
  std::array<std::vector<ContainerRule>, kKinds.size()> of_kind;
  std::vector<const char*> names;

  ContainerRules() {
    for (const AnnotationKind& kind : kKinds) {
      auto& rules = of_kind[PositionOf(kind)];
      for (const PointListField& field : kind.point_lists) {
        if (field.container != nullptr) {
          rules.push_back({field.key, field.container, NameIndex(field.element), false});
        }
      }
      for (const FirstMatchField& field : kind.first_matches) {
        rules.push_back({field.key, field.container, NameIndex(field.element), true});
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

const ContainerRules& Rules() {
  static const ContainerRules rules;
  return rules;
}

// Kinds by the first character of their name, so that an element is compared
// with two or three names at most rather than with every kind.
class KindsByInitial {
 public:
  explicit KindsByInitial(const std::vector<const AnnotationKind*>& kinds) : kinds_(kinds) {
    for (auto& list : candidates_) list.fill(-1);
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      const auto initial = static_cast<unsigned char>(kinds_[i]->element[0]);
      auto& list = candidates_.at(initial);
      std::size_t free = 0;
      while (free < list.size() && list[free] >= 0) ++free;
      if (free == list.size()) throw std::logic_error("too many kinds share an initial");
      list[free] = static_cast<signed char>(i);
    }
  }

  const AnnotationKind* Find(const char* element_name) const {
    const auto initial = static_cast<unsigned char>(element_name[0]);
    if (initial >= candidates_.size()) return nullptr;
    for (const signed char index : candidates_[initial]) {
      if (index < 0) break;
      const AnnotationKind* kind = kinds_[static_cast<std::size_t>(index)];
      if (SameName(element_name, kind->element)) return kind;
    }
    return nullptr;
  }

 private:
  std::vector<const AnnotationKind*> kinds_;
  std::array<std::array<signed char, 4>, 128> candidates_;
};

AnnotationRecord DirectFields(const AnnotationKind& kind, const pugi::xml_node& element,
                              std::string& scratch) {
  AnnotationRecord record;
  for (const AttributeField& field : kind.attributes) {
    record.emplace(field.key, element.attribute(field.attribute).value());
  }
  for (const ChildTextField& field : kind.child_texts) {
    record.emplace(field.key, TextOf(element.child(field.child)));
  }
  for (const PointListField& field : kind.point_lists) {
    if (field.container == nullptr) {
      JoinDirectPointTexts(element, field, scratch);
      // A copy of exactly the joined size: no value carries the slack of a
      // growing buffer.
      record.emplace(field.key, scratch);
    }
  }
  if (kind.mask_rule == MaskRule::kRecorded) {
    const pugi::xml_node parent = element.parent();
    if (HasName(parent, "Mask")) {
      record.emplace("mask_id", parent.attribute("Index").value());
    }
  }
  return record;
}

// Makes the records of the kinds that `kinds` finds, in one walk, in time
// linear in the document and the records.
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
// An annotation's record is complete when the walk leaves its element.
// Records wait in a queue until every earlier one is complete, so they are
// handed on in document order.
class AnnotationCollector {
 public:
  AnnotationCollector(const KindsByInitial& kinds, const AnnotationVisitor& visit)
      : kinds_(kinds), visit_(visit), active_(Rules().names.size()) {}

  void Element(const pugi::xml_node& node, int depth) {
    CloseFrom(depth);
    if (active_count_ > 0) Collect(node);
    if (!open_.empty() && open_.back().depth == depth - 1) OpenContainer(open_.back(), node, depth);
    if (const AnnotationKind* kind = kinds_.Find(node.name())) Open(*kind, node, depth);
  }

  void Finish() { CloseFrom(0); }

 private:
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
    std::size_t sequence;
    std::vector<Slot> slots;  // one per ContainerRule of the kind
  };

  struct Pending {
    const AnnotationKind* kind;
    AnnotationRecord record;
    bool complete;
  };

  void Open(const AnnotationKind& kind, const pugi::xml_node& node, int depth) {
    if (kind.index_rule == IndexRule::kNonEmpty && *node.attribute("Index").value() == '\0') {
      return;
    }
    AnnotationRecord record = DirectFields(kind, node, scratch_);
    const std::vector<ContainerRule>& rules = Rules().of_kind[PositionOf(kind)];
    if (rules.empty()) {
      if (queue_.empty()) {
        visit_(kind, std::move(record));
      } else {
        queue_.push_back({&kind, std::move(record), true});
      }
      return;
    }
    queue_.push_back({&kind, std::move(record), false});
    open_.push_back({depth, &kind, first_sequence_ + queue_.size() - 1,
                     std::vector<Slot>(rules.size())});
    for (Slot& slot : open_.back().slots) {
      if (spare_texts_.empty()) break;
      slot.text = std::move(spare_texts_.back());
      spare_texts_.pop_back();
    }
  }

  void OpenContainer(OpenAnnotation& parent, const pugi::xml_node& node, int depth) {
    const std::vector<ContainerRule>& rules = Rules().of_kind[PositionOf(*parent.kind)];
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const ContainerRule& rule = rules[i];
      Slot& slot = parent.slots[i];
      if (!HasName(node, rule.container) || slot.found) continue;
      Active& active = active_[rule.collected];
      (rule.first_only ? active.firsts : active.lists).push_back({depth, &slot});
      ++active_count_;
    }
  }

  void Collect(const pugi::xml_node& node) {
    for (std::size_t name = 0; name < active_.size(); ++name) {
      Active& active = active_[name];
      if ((active.lists.empty() && active.firsts.empty()) ||
          !HasName(node, Rules().names[name])) {
        continue;
      }
      const char* const text = TextOf(node);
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
    Pending& pending = queue_[open.sequence - first_sequence_];
    const std::vector<ContainerRule>& rules = Rules().of_kind[PositionOf(*open.kind)];
    for (std::size_t i = 0; i < rules.size(); ++i) {
      // A copy of exactly the text's size; the slot's buffer serves again.
      pending.record.emplace(rules[i].key, open.slots[i].text);
      open.slots[i].text.clear();
      spare_texts_.push_back(std::move(open.slots[i].text));
    }
    pending.complete = true;
    open_.pop_back();
    while (!queue_.empty() && queue_.front().complete) {
      visit_(*queue_.front().kind, std::move(queue_.front().record));
      queue_.pop_front();
      ++first_sequence_;
    }
  }

  const KindsByInitial& kinds_;
  const AnnotationVisitor& visit_;
  std::vector<Active> active_;
  std::size_t active_count_ = 0;
  // A deque, so that the slots of open annotations stay where the active
  // slots point while others open and close.
  std::deque<OpenAnnotation> open_;
  std::deque<Pending> queue_;
  std::size_t first_sequence_ = 0;
  std::string scratch_;
  // Slot buffers of closed annotations, kept for the next ones: a long point
  // list then grows its buffer once, not once per annotation.
  std::vector<std::string> spare_texts_;
};

const KindsByInitial& EveryKindByInitial() {
  static const KindsByInitial kinds(EveryAnnotationKind());
  return kinds;
}

template <typename Walk>
void CollectAnnotations(const KindsByInitial& kinds, const AnnotationVisitor& visit, Walk walk) {
  AnnotationCollector collector(kinds, visit);
  walk([&collector](const pugi::xml_node& node, int depth) { collector.Element(node, depth); });
  collector.Finish();
}

}  // namespace

const AnnotationKind& KindOf(Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

const std::vector<const AnnotationKind*>& EveryAnnotationKind() {
  static const std::vector<const AnnotationKind*> kinds = [] {
    std::vector<const AnnotationKind*> listed;
    for (const AnnotationKind& kind : kKinds) {
      if (kind.listing == Listing::kEveryKind) listed.push_back(&kind);
    }
    return listed;
  }();
  return kinds;
}

void JoinDirectPointTexts(const pugi::xml_node& element, const PointListField& field,
                          std::string& joined) {
  joined.clear();
  for (const pugi::xml_node& point : element.children(field.element)) {
    AppendJoined(joined, TextOf(point));
  }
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
  CollectAnnotations(EveryKindByInitial(), visit,
                     [&document](auto element) { ForEachElementBelow(document, element); });
}

void ForEachAnnotationReleasing(pugi::xml_document& document, const AnnotationVisitor& visit) {
  CollectAnnotations(EveryKindByInitial(), visit, [&document](auto element) {
    ForEachElementReleasingSubtrees(document, element);
  });
}

AnnotationList ReadKind(Kind kind, const pugi::xml_document& document) {
  AnnotationList records;
  const KindsByInitial only_this_kind({&KindOf(kind)});
  CollectAnnotations(
      only_this_kind,
      [&records](const AnnotationKind&, AnnotationRecord&& record) {
        records.push_back(std::move(record));
      },
      [&document](auto element) { ForEachElementBelow(document, element); });
  return records;
}

}  // namespace quorin::reading
