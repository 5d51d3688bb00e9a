#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataset_test_files.h"

namespace {

using quorin::testing::ScratchFolder;

TEST(InputFiles, FolderGivesEveryXmlFileBelowInPathOrder) {
  ScratchFolder folder;
  std::filesystem::create_directories(folder.File("tree/b/deeper"));
  for (const char* name : {"tree/b/deeper/z.xml", "tree/b.xml", "tree/a.xml", "tree/b/a.xml",
                           "tree/notes.txt", "tree/b/image.XML"}) {
    folder.Write(name, "");
  }
  // A folder named like an annotation file is walked, not listed.
  std::filesystem::create_directories(folder.File("tree/c.xml"));
  folder.Write("tree/c.xml/inner.xml", "");
  const std::string tree = folder.File("tree");
  EXPECT_EQ(ListAnnotationFiles({tree}),
            (std::vector<std::string>{tree + "/a.xml", tree + "/b.xml", tree + "/b/a.xml",
                                      tree + "/b/deeper/z.xml", tree + "/c.xml/inner.xml"}));
}

TEST(InputFiles, FilesKeepTheirOrderWhateverTheirName) {
  ScratchFolder folder;
  const std::string second = folder.Write("b.txt", "");
  const std::string first = folder.Write("a.xml", "");
  EXPECT_EQ(ListAnnotationFiles({second, first, second}),
            (std::vector<std::string>{second, first, second}));
}

TEST(InputFiles, NamingNoFileIsAnError) {
  ScratchFolder folder;
  std::filesystem::create_directories(folder.File("empty"));
  folder.Write("empty/readme.txt", "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {folder.File("absent.xml"), "no such file or folder"},
      {folder.File("empty"), "the folder holds no .xml file"}};
  for (const auto& [input, reason] : cases) {
    try {
      ListAnnotationFiles({input});
      ADD_FAILURE() << input << " was accepted";
    } catch (const CocoDatasetInputError& error) {
      EXPECT_EQ(error.path(), input);
      EXPECT_EQ(error.reason(), reason);
    }
  }
}

}  // namespace
