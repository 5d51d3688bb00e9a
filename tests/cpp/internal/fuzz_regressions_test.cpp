// Replays, through the fuzz harnesses' own checks, every input that once made
// a harness fail and every annotation file of the test data.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/fuzz_entry_points.h"
#include "reading/internal/annotation_kinds.h"
#include "test_support.h"

namespace {

// Collects test data files by folder and hands the raw bytes of each to the harness functions in
// turn, where an escaping exception fails the test. A separate test compares the harness's list of
// readers with the kind table.
std::vector<std::string> ReplayedInputs() {
  std::vector<std::string> paths;
  for (const char* folder : {"", "/fuzz_regressions", "/dataset/bad", "/dataset/tree"}) {
    const std::filesystem::path path = std::string(QUORIN_TEST_DATA_DIR) + folder;
    // A missing folder is skipped without an error, so a wrong data path shows up only as an empty
    // list.
    if (!std::filesystem::is_directory(path)) continue;
    // The listing doesn't descend into subfolders, so nested folders need their own entry above;
    // its order is unspecified.
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      const bool saved_input = std::string(folder) == "/fuzz_regressions";
      // Saved inputs count whatever their extension; elsewhere "a.xml" is taken and "a.txt" passed
      // over.
      if (entry.is_regular_file() && (entry.path().extension() == ".xml" || saved_input)) {
        paths.push_back(entry.path().string());
      }
    }
  }
  return paths;
}

TEST(FuzzRegressionTest, TheHarnessReadsEveryKindOfTheKindTable) {
  std::vector<std::string> table;
  for (const auto* kind : quorin::reading::EveryAnnotationKind()) table.emplace_back(kind->element);
  std::vector<std::string> harness;
  for (const auto& [name, reader] : quorin::fuzzing::KindReaders()) harness.push_back(name);
  // Vector equality also checks order and length, so a reordered or repeated kind fails too.
  EXPECT_EQ(harness, table);
}

TEST(FuzzRegressionTest, EveryHarnessAcceptsEverySavedInput) {
  const std::vector<std::string> inputs = ReplayedInputs();
  // Without this, an empty list would skip the loop and pass.
  ASSERT_FALSE(inputs.empty());
  quorin::testing::StreamCapture err(std::cerr);
  for (const std::string& path : inputs) {
    SCOPED_TRACE(path);
    const std::string bytes = quorin::testing::ReadBytes(path);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // These expectations are non-fatal, so one throwing harness doesn't keep the others from
    // running on the same input.
    EXPECT_NO_THROW(quorin::fuzzing::ReadEveryKind(data, bytes.size()));
    EXPECT_NO_THROW(quorin::fuzzing::BuildCocoDocument(data, bytes.size()));
    EXPECT_NO_THROW(quorin::fuzzing::ParseNumbers(data, bytes.size()));
    EXPECT_NO_THROW(quorin::fuzzing::BuildDatasetOfOneFile(data, bytes.size()));
    EXPECT_NO_THROW(quorin::fuzzing::CheckCrossing(data, bytes.size()));
    EXPECT_NO_THROW(quorin::fuzzing::CheckNumberTexts(data, bytes.size()));
    EXPECT_NO_THROW(quorin::fuzzing::WriteBackEveryKind(data, bytes.size()));
  }
}

}  // namespace
