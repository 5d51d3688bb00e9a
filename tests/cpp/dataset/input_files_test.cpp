/*
 * Checks how named files and folders become the list of annotation files to read. Each test lays
 * out a small tree in a scratch folder and compares the listing, order included, with the expected
 * paths. ListAnnotationFiles reports a bad input by an exception holding its path and reason,
 * while FindAnnotationFiles returns the unreadable folders beside the files it found. The test of
 * folder rights runs its checks in a child process that has given up root.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dataset_test_files.h"

namespace {

using quorin::testing::ScratchFolder;

TEST(InputFiles, FolderGivesEveryXmlFileBelowInPathOrder) {
  ScratchFolder folder;
  std::filesystem::create_directories(folder.File("tree/b/deeper"));
  for (const char* name : {"tree/b/deeper/z.xml", "tree/b.xml", "tree/a.xml", "tree/b/a.xml",
                           "tree/notes.txt", "tree/b/image.XML"}) {
    // The files are empty because the listing goes by name and not by content. image.XML is
    // missing from the expected list: the ending is matched in lower case only.
    folder.Write(name, "");
  }
  // A folder named like an annotation file is walked, not listed.
  std::filesystem::create_directories(folder.File("tree/c.xml"));
  folder.Write("tree/c.xml/inner.xml", "");
  const std::string tree = folder.File("tree");
  // The order is that of the whole path as text: b.xml comes before b/a.xml because '.' sorts
  // before '/'.
  EXPECT_EQ(ListAnnotationFiles({tree}),
            (std::vector<std::string>{tree + "/a.xml", tree + "/b.xml", tree + "/b/a.xml",
                                      tree + "/b/deeper/z.xml", tree + "/c.xml/inner.xml"}));
}

// A file named directly is taken without the .xml ending, is not sorted, and stays twice when it
// is given twice.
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
  // The last path needs the constructor with a length, here 10 characters, as a plain literal
  // would end at the NUL. Cut off there, the path would name the existing folder "empty" and give
  // the wrong reason.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {folder.File("absent.xml"), "no such file or folder"},
      {folder.File("empty"), "the folder holds no .xml file"},
      {folder.File("empty") + std::string("\0/../a.xml", 10), "the path holds a NUL character"}};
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

// Many named inputs are looked up in parts on several threads; the listing
// and its first error keep the inputs' order.
TEST(InputFiles, ManyNamedInputsKeepTheirOrderAndTheFirstBadOneIsNamed) {
  ScratchFolder folder;
  std::filesystem::create_directories(folder.File("sub"));
  folder.Write("sub/inner.xml", "");
  std::vector<std::string> inputs;
  for (int i = 0; i < 1300; ++i) {
    inputs.push_back(folder.Write("f" + std::to_string(i) + ".xml", ""));
  }
  // A folder in the midst of the files must be replaced by its content in the same place; it holds
  // one file, so the positions after it do not move.
  inputs[900] = folder.File("sub");
  std::vector<std::string> expected = inputs;
  expected[900] = folder.File("sub/inner.xml");
  EXPECT_EQ(ListAnnotationFiles(inputs), expected);

  inputs[1200] = folder.File("absent_late.xml");
  // Two inputs are bad, and the one at 600 must be named even if another thread comes upon the one
  // at 1200 first.
  inputs[600] = folder.File("absent_early.xml");
  try {
    ListAnnotationFiles(inputs);
    ADD_FAILURE() << "inputs naming no file were accepted";
  } catch (const CocoDatasetInputError& error) {
    EXPECT_EQ(error.path(), inputs[600]);
    EXPECT_EQ(error.reason(), "no such file or folder");
  }
}

TEST(InputFiles, LinksCountAsTheFilesTheyReachButAreNeverWalked) {
  ScratchFolder folder;
  namespace fs = std::filesystem;
  fs::create_directories(folder.File("elsewhere/inner"));
  const std::string target = folder.Write("elsewhere/target.xml", "");
  folder.Write("elsewhere/inner/deep.xml", "");
  fs::create_directories(folder.File("tree/sub"));
  folder.Write("tree/own.xml", "");
  const std::string tree = folder.File("tree");
  fs::create_symlink(target, tree + "/to_file.xml");
  // The link's own name decides: its target ends in .xml, but the link does not, so it is not
  // listed.
  fs::create_symlink(target, tree + "/to_file.txt");
  fs::create_symlink(folder.File("elsewhere"), tree + "/to_folder");
  fs::create_symlink(folder.File("elsewhere/inner"), tree + "/folder_named.xml");
  // This link leads back to the top of the tree, so a walk that followed it would go round in
  // circles.
  fs::create_symlink(tree, tree + "/sub/back_up");
  fs::create_symlink(folder.File("absent.xml"), tree + "/broken.xml");
  // A link to itself can never be resolved. Like the broken one above, it is passed over and does
  // not make the listing fail.
  fs::create_symlink(tree + "/sub/loop.xml", tree + "/sub/loop.xml");
  EXPECT_EQ(ListAnnotationFiles({tree}),
            (std::vector<std::string>{tree + "/own.xml", tree + "/to_file.xml"}));
  // A folder named as input is walked also through a link, with the link's
  // path; a trailing separator is not doubled.
  fs::create_symlink(tree, folder.File("tree_link"));
  EXPECT_EQ(ListAnnotationFiles({folder.File("tree_link/")}),
            (std::vector<std::string>{folder.File("tree_link/own.xml"),
                                      folder.File("tree_link/to_file.xml")}));
}

// Runs `check` in a child process with the rights of an unprivileged user;
// true when it returned true.
template <typename Check>
bool HoldsForUnprivilegedUser(Check check) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The group has to go first: once the user id is no longer root's, the process may not change
    // its group any more.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    bool held = false;
    try {
      // The answer travels as the exit status, since a failure recorded in the child would not
      // reach the parent's test run. An exception counts as false, and _exit keeps the child from
      // running the rest of the tests or the exit handlers.
      held = check();
    } catch (...) {
    }
    ::_exit(held ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal, or one that could not change its user, also counts as false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(InputFiles, AnUnreadableSubfolderIsNamedAndItsSiblingsAreStillSearched) {
  // Only root can switch to another user, and root itself reads folders whatever their mode, so
  // the check needs both the start as root and the child without its rights.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand the files to another user";
  ScratchFolder folder;
  std::filesystem::create_directories(folder.File("tree/locked"));
  std::filesystem::create_directories(folder.File("tree/open"));
  folder.Write("tree/locked/hidden.xml", "");
  const std::string visible = folder.Write("tree/open/visible.xml", "");
  const std::string tree = folder.File("tree");
  // The other user must be able to pass through every folder down to the visible file, or the walk
  // would fail before it reaches the locked one.
  for (const std::string& path : {folder.Path(), tree, folder.File("tree/open")}) {
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(folder.File("tree/locked").c_str(), 0700), 0);
  const std::string locked = folder.File("tree/locked");
  EXPECT_TRUE(HoldsForUnprivilegedUser([&] {
    const AnnotationFiles listing = FindAnnotationFiles({tree});
    return listing.files == std::vector<std::string>{visible} && listing.unreadable.size() == 1 &&
           listing.unreadable[0].path == locked &&
           listing.unreadable[0].reason == "cannot be read: Permission denied";
  }));
  // For the same tree ListAnnotationFiles throws and names the locked folder, although the sibling
  // does hold a file.
  EXPECT_TRUE(HoldsForUnprivilegedUser([&] {
    try {
      ListAnnotationFiles({tree});
    } catch (const CocoDatasetInputError& error) {
      return error.path() == locked;
    }
    return false;
  }));
}

}  // namespace
