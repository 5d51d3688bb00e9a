#include <gtest/gtest.h>

#include "reading/annotation_reading.h"
#include "test_support.h"

namespace {

using quorin::testing::StreamCapture;

TEST(LoadXml, MissingFileThrowsWithParserDescriptionAfterPrintingPath) {
  StreamCapture out(std::cout);
  try {
    LoadXml("/no/such/annotation.xml");
    FAIL() << "LoadXml did not throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to load xml file: File was not found");
  }
  EXPECT_EQ(out.Text(), "/no/such/annotation.xml");
}

}  // namespace
