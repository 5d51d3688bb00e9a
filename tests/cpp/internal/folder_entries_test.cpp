// The folder walk's look at an entry whose type the listing does not give
// (some file systems give none) decides as the listed type does.

#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>

#include <gtest/gtest.h>

#include "dataset/folder_entries.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using quorin::dataset::FolderEntry;
using quorin::dataset::KindOfEntry;
using quorin::testing::ScratchFolder;

// Builds a scratch folder holding folders, files and links, then asks KindOfEntry about each case
// twice, once with its listed type and once with DT_UNKNOWN, and expects the same kind both times.
TEST(FolderEntries, AnEntryOfUnknownTypeIsTakenAsItsListedTypeWouldBe) {
  ScratchFolder folder;
  fs::create_directories(folder.File("folder.xml"));
  folder.Write("file.xml", "");
  folder.Write("file.txt", "");
  fs::create_symlink(folder.File("file.xml"), folder.File("to_file.xml"));
  fs::create_symlink(folder.File("folder.xml"), folder.File("to_folder.xml"));
  // The target absent.xml is never created. Making a link does not need its target, so this one
  // dangles and must count as kOther in spite of its .xml name.
  fs::create_symlink(folder.File("absent.xml"), folder.File("broken.xml"));
  struct Case {
    std::string name;
    unsigned char listed_type;
    FolderEntry kind;
  };
  // A link to a file counts as the file does, but a link to a folder is kOther, not kFolder.
  // Nothing creates gone.xml, so there the path itself leads nowhere.
  const std::vector<Case> cases = {
      {"folder.xml", DT_DIR, FolderEntry::kFolder},
      {"file.xml", DT_REG, FolderEntry::kAnnotationFile},
      {"file.txt", DT_REG, FolderEntry::kOther},
      {"to_file.xml", DT_LNK, FolderEntry::kAnnotationFile},
      {"to_folder.xml", DT_LNK, FolderEntry::kOther},
      {"broken.xml", DT_LNK, FolderEntry::kOther},
      {"gone.xml", DT_UNKNOWN, FolderEntry::kOther},
  };
  for (const Case& entry : cases) {
    const std::string path = folder.File(entry.name);
    EXPECT_EQ(KindOfEntry(path, entry.name, entry.listed_type), entry.kind) << entry.name;
    EXPECT_EQ(KindOfEntry(path, entry.name, DT_UNKNOWN), entry.kind) << entry.name;
  }
}

}  // namespace
