/*
 * Runs two readers, ParseMask and ParsePointObjectAnnotations, over tables of inline XML and
 * compares what they return with hand-written records. Both tables feed one parameterized test,
 * which parses the row's XML, calls the row's reader and compares the whole list, so the order and
 * number of records and their exact key sets count as much as the values. Expected records name
 * just the keys that are not empty; two small helpers fill in the rest of the kind's keys.
 */
#include <string>

#include <gtest/gtest.h>

#include "reading/annotation_reading.h"
#include "reading_test_support.h"

namespace {

using quorin::testing::CaseName;
using quorin::testing::ExpectRecords;
using quorin::testing::kMaskKeys;
using quorin::testing::kPointObjectKeys;
using quorin::testing::ReaderCase;
using quorin::testing::RecordOf;

// Mask({}) is not an empty record: it has color, description and index, each "". A key outside the
// set throws std::logic_error, so a typing mistake in a row cannot pass as an expectation.
AnnotationRecord Mask(const AnnotationRecord& values) { return RecordOf(kMaskKeys, values); }
AnnotationRecord PointObject(const AnnotationRecord& values) {
  return RecordOf(kPointObjectKeys, values);
}

class MasksAndPointObjects : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(MasksAndPointObjects, GiveTheirRecords) { ExpectRecords(GetParam()); }

// ParseMask is overloaded; the type of ReaderCase::read picks the form that takes a document. An
// element or attribute in another letter case does not match, so "mask" gives no record and a
// lower-case "color" leaves the key "". Nested masks each give their own record in document order:
// 1, then 2 and 3 inside it, then 4.
INSTANTIATE_TEST_SUITE_P(
    Mask, MasksAndPointObjects,
    ::testing::Values(
        ReaderCase{"AllAttributes",
                   ParseMask,
                   "<Mask Index=\"4\" Color=\"#112233\" Description=\"Liver\"/>",
                   {Mask({{"index", "4"}, {"color", "#112233"}, {"description", "Liver"}})}},
        ReaderCase{"NoAttributes", ParseMask, "<Annotation><Mask/></Annotation>", {Mask({})}},
        ReaderCase{"NoMasks",
                   ParseMask,
                   "<Annotation><Rectangle Index=\"1\"/><mask Index=\"1\"/></Annotation>",
                   {}},
        ReaderCase{"LabelAndOtherAttributesNotRead",
                   ParseMask,
                   "<Mask Index=\"1\" Label=\"organ\" Name=\"n\" color=\"x\"/>",
                   {Mask({{"index", "1"}})}},
        ReaderCase{"ContentNotRead",
                   ParseMask,
                   "<Mask Index=\"1\"><Rectangle Index=\"2\" Color=\"c\" "
                   "Label=\"L\"><Center>1,1</Center></Rectangle>"
                   "<Point>5,5</Point><Color>red</Color><Description>d</Description></Mask>",
                   {Mask({{"index", "1"}})}},
        ReaderCase{
            "NestedMasksOuterFirst",
            ParseMask,
            "<Annotation><Mask Index=\"1\" Color=\"outer\"><Mask Index=\"2\"><Mask Index=\"3\" "
            "Description=\"inner\"/></Mask></Mask><Mask Index=\"4\"/></Annotation>",
            {Mask({{"index", "1"}, {"color", "outer"}}), Mask({{"index", "2"}}),
             Mask({{"index", "3"}, {"description", "inner"}}), Mask({{"index", "4"}})}},
        ReaderCase{
            "MasksAtAnyDepth",
            ParseMask,
            "<Annotation><Layers><Layer><Mask Index=\"deep\"/></Layer></Layers></Annotation>",
            {Mask({{"index", "deep"}})}}),
    CaseName);

// Point texts are joined with commas, so "1,2" and "3,4" give "1,2,3,4". In the last row the empty
// first point adds no comma but the empty last one does, giving "1,2," where a plain join would
// give ",1,2,". A point object inside a mask gets no "mask_id", which is why both expected records
// in that row are equal.
INSTANTIATE_TEST_SUITE_P(
    PointObject, MasksAndPointObjects,
    ::testing::Values(
        ReaderCase{"AllFields",
                   ParsePointObjectAnnotations,
                   "<PointObject Index=\"7\" Color=\"#FFF\" Description=\"seed\" Label=\"dot\">"
                   "<Point>1,2</Point><Point>3,4</Point></PointObject>",
                   {PointObject({{"index", "7"},
                                 {"color", "#FFF"},
                                 {"description", "seed"},
                                 {"label", "dot"},
                                 {"points", "1,2,3,4"}})}},
        ReaderCase{"NoPoints",
                   ParsePointObjectAnnotations,
                   "<PointObject Index=\"1\"/>",
                   {PointObject({{"index", "1"}})}},
        ReaderCase{
            "PointsWrappedInPointsNotRead",
            ParsePointObjectAnnotations,
            "<PointObject><Points><Point>1,2</Point></Points><Point>3,4</Point></PointObject>",
            {PointObject({{"points", "3,4"}})}},
        ReaderCase{"CenterNotRead",
                   ParsePointObjectAnnotations,
                   "<PointObject><Center>5,5</Center><Point>5,6</Point></PointObject>",
                   {PointObject({{"points", "5,6"}})}},
        ReaderCase{"InMaskSameAsOutside",
                   ParsePointObjectAnnotations,
                   "<Annotation><Mask Index=\"3\"><PointObject "
                   "Index=\"1\"><Point>1,1</Point></PointObject></Mask>"
                   "<PointObject Index=\"1\"><Point>1,1</Point></PointObject></Annotation>",
                   {PointObject({{"index", "1"}, {"points", "1,1"}}),
                    PointObject({{"index", "1"}, {"points", "1,1"}})}},
        ReaderCase{"EmptyPointsFollowJoin",
                   ParsePointObjectAnnotations,
                   "<PointObject><Point/><Point>1,2</Point><Point/></PointObject>",
                   {PointObject({{"points", "1,2,"}})}}),
    CaseName);

}  // namespace
