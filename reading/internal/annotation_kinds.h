#pragma once

// Internal: every annotation kind is one reading pattern filled in by data.
// A kind names its element, the fields it fills and its rules; reading it
// means one walk of the document that fills one record per element of the
// kind. The table below is the only list of kinds: the fifteen kinds of
// GetAllAnnotations and the lookup of a kind by its element name are made
// from it.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "reading/annotation_records.h"
#include "reading/internal/document_loading.h"
#include "reading/internal/flat_records.h"

namespace quorin::reading {

struct AttributeField {
  const char* key;
  const char* attribute;
};

// The text of the first direct child named `child`.
struct ChildTextField {
  const char* key;
  const char* child;
  // Whether the text is a point ("x,y"), as all are but a text's own words.
  bool coordinates = true;
  // Whether only an element counts, as the relative query "Child" selects
  // it; otherwise the first node of the name, as xml_node::child finds it (a
  // processing instruction too, in a document loaded with parse_pi).
  bool elements_only = false;
};

// The texts of `element` elements, joined with ",". With a container they are
// the elements at any depth below each direct `container` child
// ("Container//Element"); without one, the direct child elements ("Element").
struct PointListField {
  const char* key;
  const char* container;
  const char* element;
};

// The text of the first `element` at any depth below the direct `container`
// children, in document order ("Container//Element", first node).
struct FirstMatchField {
  const char* key;
  const char* container;
  const char* element;
};

enum class IndexRule {
  kAny,       // every element gives a record
  kNonEmpty,  // an element without a non-empty Index gives no record
};

enum class MaskRule {
  kIgnored,
  kRecorded,  // a direct Mask parent gives "mask_id"
};

enum class Listing {
  kEveryKind,      // one of the fifteen kinds of GetAllAnnotations
  kOwnReaderOnly,  // read only by its own reader (ParseMask)
};

struct AnnotationKind {
  const char* element;
  Listing listing;
  IndexRule index_rule;
  MaskRule mask_rule;
  std::vector<AttributeField> attributes;
  std::vector<ChildTextField> child_texts;
  std::vector<PointListField> point_lists;
  std::vector<FirstMatchField> first_matches;
};

// The table's rows, by name.
enum class Kind : unsigned char {
  kRectangle,
  kCircle,
  kEllipse,
  kPolygon,
  kFreehandContour,
  kPolyLine,
  kFreehandPolyLine,
  kPointObject,
  kRuler,
  kText,
  kArrowText,
  kLine,
  kAngle,
  kCobbAngle,
  kDeviation,
  kMask,
};

const AnnotationKind& KindOf(Kind kind);

// The fifteen kinds of GetAllAnnotations, in table order.
const std::vector<const AnnotationKind*>& EveryAnnotationKind();

// "points" from the direct Point children, as most kinds read it.
extern const PointListField kDirectPoints;

// The texts that a field without a container selects below `element`, joined
// with "," as Join does, into `joined` (cleared first).
void JoinDirectPointTexts(const pugi::xml_node& element, const PointListField& field,
                          std::string& joined);

// The key of `kind` that `key` names when that field holds coordinates (every
// point list and first match, and the child texts that are points), else
// nullptr. The key returned lives as long as the program.
const char* CoordinateKey(const AnnotationKind& kind, const std::string& key);

// The header sections that their own readers find anywhere in a file.
inline constexpr const char* kImageInformationSection = "ImageInformation";
inline constexpr const char* kUserSection = "User";
inline constexpr const char* kLabelListSection = "LabelList";

// The records of ParseImageInformation and ParseUserInformation made of the
// section that they find (for an empty node: empty texts, and the user's
// "Invalid xml format").
AnnotationRecord ImageInformationOf(const pugi::xml_node& section);
AnnotationRecord UserInformationOf(const pugi::xml_node& user);

// Whether a reader may read an element of this name with its children, or
// take it for a shape's Mask: a root of such a name needs the whole
// document at once (PieceReader).
bool ReadersReadElementNamed(const char* name);

// How the path forms load a file that is not read in pieces: quietly, since
// the piece reader has printed its path already.
LoadingOptions LoadingAgain();

// Receives each annotation with its kind and its whole record, in document
// order of the annotations' elements.
using AnnotationVisitor =
    std::function<void(const AnnotationKind& kind, AnnotationRecord&& record)>;

// Visits every annotation of the fifteen kinds in `document`, with the record
// that its kind's own reader gives.
void ForEachAnnotation(const pugi::xml_document& document, const AnnotationVisitor& visit);

// The same for a document of the caller's own, which is given up as it is
// read (ForEachElementReleasingSubtrees).
void ForEachAnnotationReleasing(pugi::xml_document& document, const AnnotationVisitor& visit);

// Every element of the kind anywhere in the document, in document order.
AnnotationList ReadKind(Kind kind, const pugi::xml_document& document);

// The same for the file at `path`, read in pieces where it can be.
AnnotationList ReadKindOfFile(Kind kind, const std::string& path);

// ForEachAnnotation over a file read in pieces; false, after visiting some,
// when it is to be loaded whole instead (ForEachElementInPieces).
bool ForEachAnnotation(PieceReader& reader, const AnnotationVisitor& visit);

// Called now and then during a walk, at a point where every record in `flat`
// is complete: records are only added after it, and none that it has seen
// changes.
using RecordsComplete = std::function<void()>;

// The flat readers take documents that this library loaded (LoadInto), which
// keep no processing instructions: every named node is an element there.
//
// Every annotation of the fifteen kinds into `flat` (empty), the kinds in
// ascending order of element name, as AnnotationsByType holds them; the
// document is given up as it is read (ForEachElementReleasingSubtrees), but
// the records point into its texts. `complete`, when given, is called after
// every kElementsBetweenCompletes elements or more of the walk, wherever no
// annotation is open (inside one that is, it waits until it closes).
void ReadEveryKindFlat(pugi::xml_document& document, FlatAnnotations& flat,
                       const RecordsComplete& complete = {});

// The same for a file read in pieces; false, with `flat` partly filled, when
// it is to be loaded whole instead (ForEachElementInPieces).
bool ReadEveryKindFlat(PieceReader& reader, FlatAnnotations& flat,
                       const RecordsComplete& complete = {});

// Elements of the walk between two calls of a RecordsComplete: some 500 KB of
// a file of short records, whose texts are still in the cache when a caller
// turns them into objects of its own.
constexpr std::size_t kElementsBetweenCompletes = 16384;

// Sees an element of a walk, with all of its subtree.
using ElementVisitor = std::function<void(const pugi::xml_node& element)>;

// Every annotation of the fifteen kinds in one walk of `document`, which is
// given up as it is read: those of the kinds in `recorded` (each once) into
// `flat` (empty), one FlatKindRecords per kind in the order of `recorded`,
// and of every other kind only the number of records its reader gives, in
// flat.counted in the order of EveryAnnotationKind. `visit` sees each element
// of the walk before the annotations' reading does; the walk passes over the
// children that an annotation's field pass has read (leaves, with no element
// below them, as most points are), so that `visit` sees every element but
// those.
void ReadKindsFlatCountingOthers(pugi::xml_document& document, const std::vector<Kind>& recorded,
                                 FlatAnnotations& flat, const ElementVisitor& visit);

// Every element of the kind into `flat` (empty), as one FlatKindRecords.
void ReadKindFlat(Kind kind, const pugi::xml_document& document, FlatAnnotations& flat);

// The same for a file read in pieces; false as ReadEveryKindFlat says.
bool ReadKindFlat(Kind kind, PieceReader& reader, FlatAnnotations& flat);

}  // namespace quorin::reading
