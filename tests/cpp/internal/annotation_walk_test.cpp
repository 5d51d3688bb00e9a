// The one walk over the annotations of a document, on which the all-kinds
// readers build: every annotation of the fifteen kinds, in document order,
// each with the record of its kind's own reader.

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "reading/annotation_reading.h"
#include "reading/internal/annotation_kinds.h"
#include "test_support.h"

namespace {

using quorin::reading::AnnotationKind;
using quorin::reading::FlatAnnotations;
using quorin::reading::FlatKindRecords;
using quorin::reading::Kind;
using quorin::testing::DocumentFrom;

std::vector<std::pair<std::string, AnnotationRecord>> Visited(const pugi::xml_document& document) {
  std::vector<std::pair<std::string, AnnotationRecord>> visited;
  quorin::reading::ForEachAnnotation(document,
                                     [&](const AnnotationKind& kind, AnnotationRecord&& record) {
                                       visited.emplace_back(kind.element, std::move(record));
                                     });
  return visited;
}

// The records of the full walk, by kind.
std::map<std::string, AnnotationList> RecordsByKind(const std::string& xml) {
  std::map<std::string, AnnotationList> records;
  for (auto& [kind, record] : Visited(DocumentFrom(xml)))
    records[kind].push_back(std::move(record));
  return records;
}

// A contour whose record completes only when its element ends comes before
// the annotations inside it and after those before it; Mask is not among the
// fifteen kinds.
TEST(ForEachAnnotation, VisitsInDocumentOrderWithTheReadersRecords) {
  const pugi::xml_document document = DocumentFrom(
      "<A><Rectangle Index=\"1\"/><Mask Index=\"m\"><FreehandContour Index=\"2\"><Points>"
      "<Point>1,1</Point><Ruler Index=\"3\"/><CobbAngle Index=\"4\"><PolyLine><Point>2,2</Point>"
      "</PolyLine></CobbAngle></Points></FreehandContour></Mask><Text Index=\"5\"/><Text/></A>");
  const auto visited = Visited(document);
  std::vector<std::string> order;
  for (const auto& [kind, record] : visited) order.push_back(kind + " " + record.at("index"));
  EXPECT_EQ(order, (std::vector<std::string>{"Rectangle 1", "FreehandContour 2", "Ruler 3",
                                             "CobbAngle 4", "Text 5"}));
  EXPECT_EQ(visited[1].second, ParseFreehandContourAnnotations(document).at(0));
  EXPECT_EQ(visited[1].second.at("points"), "1,1,2,2");
  EXPECT_EQ(visited[3].second, ParseCobbAngleAnnotations(document).at(0));
}

TEST(ForEachAnnotation, ReleasingWalkVisitsTheSame) {
  const std::string xml =
      "<A><Ellipse><AxisPoints><Ellipse Index=\"in\"><Points><Point>1,0</Point></Points>"
      "</Ellipse><Point>2,0</Point></AxisPoints></Ellipse><Polygon><Point>3,3</Point></Polygon></"
      "A>";
  const auto expected = Visited(DocumentFrom(xml));
  pugi::xml_document owned = DocumentFrom(xml);
  std::vector<std::pair<std::string, AnnotationRecord>> visited;
  quorin::reading::ForEachAnnotationReleasing(
      owned, [&](const AnnotationKind& kind, AnnotationRecord&& record) {
        visited.emplace_back(kind.element, std::move(record));
      });
  EXPECT_EQ(visited, expected);
  ASSERT_EQ(visited.size(), 3u);
  EXPECT_EQ(visited[0].second.at("axis_points"), "1,0,2,0");
  EXPECT_FALSE(owned.document_element().first_child());
}

// The flat records of one kind as the records of its reader.
AnnotationList AsRecords(const FlatKindRecords& records) {
  AnnotationList list;
  for (std::size_t i = 0; i < records.Count(); ++i) {
    AnnotationRecord& record = list.emplace_back();
    for (std::size_t key = 0; key < records.keys->size(); ++key) {
      const quorin::reading::TextSlice& value = records.Record(i)[key];
      if (value.data != nullptr)
        record.emplace((*records.keys)[key], std::string(value.data, value.size));
    }
  }
  return list;
}

// An element is an annotation only where its name is exactly a kind's: not a
// prefix or an extension of one, nor a name of the same first letter and
// length, nor the name in another case.
TEST(ReadEveryKindFlat, TakesOnlyTheKindsOwnNames) {
  std::vector<std::string> names;
  std::vector<std::string> kinds;
  for (const AnnotationKind* kind : quorin::reading::EveryAnnotationKind()) {
    const std::string name = kind->element;
    kinds.push_back(name);
    std::string other_last = name;
    other_last.back() = other_last.back() == 'x' ? 'y' : 'x';
    std::string lower = name;
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    for (const std::string& element :
         {name, name.substr(0, name.size() - 1), name + "s", other_last, lower, name + name}) {
      names.push_back(element);
    }
  }
  std::string xml = "<A>";
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    xml += "<" + names[i] + " Index=\"" + std::to_string(i) + "\"/>";
    if (std::find(kinds.begin(), kinds.end(), names[i]) != kinds.end()) {
      expected.push_back(names[i] + " " + std::to_string(i));
    }
  }
  xml += "<Point>1,1</Point><PointObjec/><Polygo/></A>";
  ASSERT_EQ(expected.size(), kinds.size());

  std::vector<std::string> visited;
  for (const auto& [kind, record] : Visited(DocumentFrom(xml))) {
    visited.push_back(kind + " " + record.at("index"));
  }
  EXPECT_EQ(visited, expected);

  pugi::xml_document owned = DocumentFrom(xml);
  FlatAnnotations flat;
  quorin::reading::ReadEveryKindFlat(owned, flat);
  std::vector<std::string> flat_visited;
  for (const FlatKindRecords& records : flat.kinds) {
    for (const AnnotationRecord& record : AsRecords(records)) {
      flat_visited.push_back(std::string(records.kind->element) + " " + record.at("index"));
    }
  }
  std::sort(flat_visited.begin(), flat_visited.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(flat_visited, expected);
}

// The kinds asked for give the records of the full walk, the others only
// their numbers, and the visitor sees every element with its subtree.
TEST(ReadKindsFlatCountingOthers, RecordsTheKindsAskedForAndCountsTheOthers) {
  const std::string xml =
      "<A><LabelList><Label LabelType=\"a\"/><Label LabelType=\"b\"/></LabelList>"
      "<Mask Index=\"m\"><Polygon Index=\"1\" Label=\"a\"><Point>1,1</Point>"
      "<Ruler Index=\"2\"/><Point>2,2</Point></Polygon></Mask><Text/><Text Index=\"3\"/>"
      "<Ellipse Index=\"4\"><Points><CobbAngle><PolyLine><Point>5,5</Point></PolyLine>"
      "</CobbAngle><Point>6,6</Point></Points></Ellipse><Polygon/><Ruler/></A>";
  std::map<std::string, AnnotationList> expected = RecordsByKind(xml);
  pugi::xml_document owned = DocumentFrom(xml);
  FlatAnnotations flat;
  std::vector<std::string> labels;
  std::size_t elements = 0;
  quorin::reading::ReadKindsFlatCountingOthers(
      owned, {Kind::kPolygon, Kind::kEllipse, Kind::kRectangle}, flat,
      [&](const pugi::xml_node& element) {
        ++elements;
        for (const pugi::xml_node& label : element.children("Label")) {
          labels.push_back(label.attribute("LabelType").value());
        }
      });
  ASSERT_EQ(flat.kinds.size(), 3u);
  EXPECT_EQ(AsRecords(flat.kinds[0]), expected["Polygon"]);
  EXPECT_EQ(AsRecords(flat.kinds[1]), expected["Ellipse"]);
  EXPECT_TRUE(AsRecords(flat.kinds[2]).empty());
  EXPECT_EQ(expected["Polygon"].at(0).at("mask_id"), "m");
  std::map<std::string, std::size_t> counted;
  for (const quorin::reading::KindCount& kind : flat.counted) {
    if (kind.count > 0) counted[kind.kind->element] = kind.count;
  }
  EXPECT_EQ(counted,
            (std::map<std::string, std::size_t>{{"CobbAngle", 1}, {"Ruler", 2}, {"Text", 1}}));
  EXPECT_EQ(flat.counted.size(), 12u);
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(elements, 19u);
  EXPECT_FALSE(owned.document_element().first_child());
}

// The points that an annotation's field pass has read are passed over, and
// the visitor does not see them; an element with elements below it is never
// passed over, so a label list inside an annotation is still seen whole.
TEST(ReadKindsFlatCountingOthers, PassesOverTheLeavesThatAnAnnotationHasRead) {
  const std::string xml =
      "<A><Polygon Index=\"1\" Label=\"a\"><Point>1,1</Point><Point>2,2</Point><LabelList/>"
      "</Polygon><LabelList><Label LabelType=\"b\"/></LabelList>"
      "<Rectangle Index=\"2\" Label=\"c\"><Point>0,0</Point><Point>3,3</Point>"
      "<LabelList><Label LabelType=\"c\"/></LabelList></Rectangle></A>";
  std::map<std::string, AnnotationList> expected = RecordsByKind(xml);
  pugi::xml_document owned = DocumentFrom(xml);
  FlatAnnotations flat;
  std::vector<std::string> seen;
  quorin::reading::ReadKindsFlatCountingOthers(
      owned, {Kind::kPolygon, Kind::kRectangle}, flat,
      [&](const pugi::xml_node& element) { seen.push_back(element.name()); });
  ASSERT_EQ(flat.kinds.size(), 2u);
  EXPECT_EQ(AsRecords(flat.kinds[0]), expected["Polygon"]);
  EXPECT_EQ(AsRecords(flat.kinds[1]), expected["Rectangle"]);
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "Polygon", "LabelList", "Label", "Rectangle",
                                            "Point", "Point", "LabelList", "Label"}));
}

// A caller that turns records into objects of its own as the walk goes sees
// only complete records: a contour that spans many batches of elements holds
// the call back until it ends, however many elements pass inside it.
TEST(ReadEveryKindFlat, CallsBackWhereEveryRecordReadIsComplete) {
  const std::size_t batch = quorin::reading::kElementsBetweenCompletes;
  std::string xml = "<A>";
  const auto add_rectangles = [&xml](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      xml += "<Rectangle Index=\"" + std::to_string(i) + "\"/>";
    }
  };
  add_rectangles(2 * batch);
  xml += "<FreehandContour Index=\"c\">";
  for (std::size_t i = 0; i < 2 * batch; ++i) {
    xml += "<Point>" + std::to_string(i) + ",1</Point>";
    if (i == batch) xml += "<Ruler Index=\"r\"/>";
  }
  xml += "</FreehandContour>";
  add_rectangles(batch + 7);
  xml += "</A>";

  pugi::xml_document whole_document = DocumentFrom(xml);
  FlatAnnotations whole;
  quorin::reading::ReadEveryKindFlat(whole_document, whole);

  pugi::xml_document owned = DocumentFrom(xml);
  FlatAnnotations flat;
  std::vector<std::vector<AnnotationList>> seen;
  quorin::reading::ReadEveryKindFlat(owned, flat, [&] {
    std::vector<AnnotationList>& kinds = seen.emplace_back();
    for (const FlatKindRecords& records : flat.kinds) kinds.push_back(AsRecords(records));
  });

  ASSERT_EQ(flat.kinds.size(), whole.kinds.size());
  std::vector<AnnotationList> final_records;
  for (std::size_t k = 0; k < flat.kinds.size(); ++k) {
    final_records.push_back(AsRecords(flat.kinds[k]));
    EXPECT_EQ(final_records.back(), AsRecords(whole.kinds[k]));
  }
  // Two calls among the first rectangles, one after the contour, one in the rest.
  ASSERT_EQ(seen.size(), 4u);
  for (const std::vector<AnnotationList>& kinds : seen) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      ASSERT_LE(kinds[k].size(), final_records[k].size());
      EXPECT_TRUE(std::equal(kinds[k].begin(), kinds[k].end(), final_records[k].begin()));
    }
  }
  const auto contour = [&](const std::vector<AnnotationList>& kinds) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      if (std::string(flat.kinds[k].kind->element) == "FreehandContour") return kinds[k].size();
    }
    return std::size_t{0};
  };
  EXPECT_EQ(contour(seen[1]), 0u);
  EXPECT_EQ(contour(seen[2]), 1u);
}

}  // namespace
