// Long reading on a thread runs that thread's check for an interruption as
// it goes, and the check's exception stops the reading; without a check
// nothing happens. Also how the read-ahead budget reckons a file.

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/interruption.h"
#include "core/memory_budget.h"
#include "reading/internal/file_contents.h"
#include "test_support.h"

namespace {

using quorin::core::InterruptionCheck;
using quorin::testing::ScratchFolder;

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

std::string ManyPolygons(int count) {
  std::string xml = "<Annotation><User/>";
  for (int i = 0; i < count; ++i) {
    xml += "<Polygon Index=\"" + std::to_string(i) + "\"><Point>1,2</Point></Polygon>";
  }
  return xml + "</Annotation>";
}

TEST(InterruptionCheck, RunsAtMostOnceAnIntervalAndOnlyWhileItLives) {
  int checks = 0;
  {
    const InterruptionCheck check(std::chrono::milliseconds(20), [&checks] { ++checks; });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(110);
    while (std::chrono::steady_clock::now() < end) quorin::core::CheckForInterruption();
  }
  EXPECT_GE(checks, 2);
  EXPECT_LE(checks, 6);
  const int before = checks;
  for (int i = 0; i < 100000; ++i) quorin::core::CheckForInterruption();
  EXPECT_EQ(checks, before);
}

TEST(InterruptionCheck, BelongsToItsThread) {
  bool checked = false;
  const InterruptionCheck check(std::chrono::milliseconds(0), [&checked] { checked = true; });
  std::thread([] {
    for (int i = 0; i < 1000; ++i) quorin::core::CheckForInterruptionNow();
  }).join();
  EXPECT_FALSE(checked);
  quorin::core::CheckForInterruptionNow();
  EXPECT_TRUE(checked);
}

// The walk over the elements runs the check, and its exception leaves the
// reading with nothing held; the same file reads whole without one.
TEST(InterruptionCheck, StopsTheReadingOfAFile) {
  const ScratchFolder folder;
  const std::string path = folder.Xml(ManyPolygons(20000));
  {
    const InterruptionCheck check(std::chrono::milliseconds(0), [] { throw Interrupted(); });
    EXPECT_THROW(quorin::reading::ReadFileQuietly(path), Interrupted);
  }
  EXPECT_EQ(quorin::reading::ReadFileQuietly(path).contents.shapes.size(), 20000u);
}

TEST(MemoryBudget, AFileCostsItsSizeTimesItsShareAndAtLeastSomeKilobytes) {
  const ScratchFolder folder;
  const std::string path = folder.Write("sized.xml", std::string(100000, ' '));
  EXPECT_EQ(quorin::core::FileBytes(path.c_str()), 100000u);
  EXPECT_EQ(quorin::core::FileBytes(folder.Path().c_str()), 0u);  // a folder
  EXPECT_EQ(quorin::core::FileBytes(folder.File("missing").c_str()), 0u);
  const std::size_t empty = quorin::core::MemoryForInput(0, 8);
  EXPECT_GT(empty, 0u);
  EXPECT_EQ(quorin::core::MemoryForInput(100000, 8), empty + 800000);
  EXPECT_GT(quorin::core::MemoryForInput(SIZE_MAX, 8), quorin::core::MemoryForInput(1u << 30, 8));
  EXPECT_GT(quorin::core::DefaultMemoryBudget(), std::size_t{1} << 20);
}

}  // namespace
