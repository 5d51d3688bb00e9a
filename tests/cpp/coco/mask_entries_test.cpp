/*
 * Runs GetMasks on small XML texts and compares the compact dump of its result with a literal
 * string. Comparing text rather than parsed values makes key order, entry order and value types
 * part of the check: an index written as the number 1 instead of "01" would fail. One
 * parameterised test body serves the whole table, and a row's name becomes the suffix of the test
 * it produces.
 */
#include <string>

#include <gtest/gtest.h>

#include "coco/coco_export.h"
#include "test_support.h"

namespace {

using quorin::testing::DocumentFrom;

// The name must be unique in the table and hold nothing but letters, digits and underscores,
// because GoogleTest builds the test name from it.
struct MaskCase {
  const char* name;
  const char* xml;
  const char* masks;  // GetMasks(...).dump()
};

class MaskEntries : public ::testing::TestWithParam<MaskCase> {};

// dump() without an argument writes no spaces or line breaks, so the expected strings must not
// contain such layout either.
TEST_P(MaskEntries, OneEntryPerMaskElement) {
  EXPECT_EQ(GetMasks(DocumentFrom(GetParam().xml)).dump(), GetParam().masks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskEntries,
    ::testing::Values(
        MaskCase{"NoMasksGiveAnEmptyArray", "<Annotation><Rectangle/></Annotation>", "[]"},
        // Every entry has id 1; the index text is what annotations refer to.
        MaskCase{"DocumentOrderAndIdOneForAll",
                 R"(<Annotation><Mask Index="2" Color="#0000FF" Description="second"/>)"
                 R"(<Group><Mask Index="10" Color="#FF0000" Description="deep"/></Group>)"
                 R"(<Mask Index="01" Color="red" Description="third"/></Annotation>)",
                 R"([{"id":1,"description":"second","index":"2","color":"#0000FF"},)"
                 R"({"id":1,"description":"deep","index":"10","color":"#FF0000"},)"
                 R"({"id":1,"description":"third","index":"01","color":"red"}])"},
        MaskCase{"MissingAttributesGiveEmptyText",
                 R"(<Annotation><Mask Index="4"/><Mask Color="#00FF00"/><Mask/></Annotation>)",
                 R"([{"id":1,"description":"","index":"4","color":""},)"
                 R"({"id":1,"description":"","index":"","color":"#00FF00"},)"
                 R"({"id":1,"description":"","index":"","color":""}])"},
        // A mask inside a mask is listed on its own; a Label is not read.
        MaskCase{"NestedMaskAndLabelAttribute",
                 R"(<Annotation><Mask Index="1" Label="L"><Mask Index="2"/></Mask></Annotation>)",
                 R"([{"id":1,"description":"","index":"1","color":""},)"
                 R"({"id":1,"description":"","index":"2","color":""}])"}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

}  // namespace
