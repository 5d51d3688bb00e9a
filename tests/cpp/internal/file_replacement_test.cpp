// Every way an output file can be given, at the unit that writes them all:
// the COCO file and the data set both replace their output through
// ReplaceFileContents, and each keeps one smoke test of its own.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/file_replacement.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using quorin::testing::ReadBytes;
using quorin::testing::ScratchFolder;
using quorin::testing::WriteBytes;

const char* const kPrefix = "Cannot write ";
const std::string kNewText = "{\"new\": true}\n";

// Writes the new text in two pieces, as the writers stream theirs.
void Replace(const std::string& path) {
  quorin::files::ReplaceFileContents(
      path,
      [](const quorin::files::TextSink& write) {
        write(kNewText.substr(0, 5));
        write(kNewText.substr(5));
      },
      kPrefix);
}

// The message of the failure, or "" when the replacement succeeded.
std::string FailureOf(const std::string& path) {
  try {
    Replace(path);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

// How a message shows a path: a NUL as the two characters \0.
std::string Shown(const std::string& path) {
  std::string shown;
  for (const char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return shown;
}

std::size_t RegularFilesBelow(const std::string& folder) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    files += entry.symlink_status().type() == fs::file_type::regular ? 1 : 0;
  }
  return files;
}

// A device node of the test's own folder, so that a replacement that wrongly
// replaced devices could not replace the system's. The system's node stands in
// only for a user who cannot replace it; "" where neither is usable.
std::string DeviceNode(const ScratchFolder& folder, const std::string& name, unsigned minor) {
  const std::string own = folder.File(name);
  if (::mknod(own.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) {
    const int fd = ::open(own.c_str(), O_WRONLY);
    if (fd >= 0) {
      ::close(fd);
      return own;
    }
  }
  const std::string system_node = "/dev/" + name;
  if (::geteuid() != 0 && fs::is_character_file(system_node)) return system_node;
  return "";
}

struct OutputCase {
  const char* name;
  // Prepares the folder and gives the output path; "" skips the case.
  std::function<std::string(const ScratchFolder&)> arrange;
  // The system's reason for a failure; nullptr for a replacement that works.
  const char* failure;
  std::function<void(const ScratchFolder&, const std::string& output)> verify;
};

void PrintTo(const OutputCase& output_case, std::ostream* out) { *out << output_case.name; }

class OutputPath : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputPath, IsReplacedOrRefusedAsItShouldBe) {
  ScratchFolder folder;
  const std::string output = GetParam().arrange(folder);
  if (output.empty()) GTEST_SKIP() << "not possible here";
  const std::string failure = FailureOf(output);
  if (GetParam().failure == nullptr) {
    EXPECT_EQ(failure, "");
  } else {
    EXPECT_EQ(failure, kPrefix + Shown(output) + ": " + GetParam().failure);
  }
  GetParam().verify(folder, output);
}

std::string Existing(const ScratchFolder& folder, const std::string& relative_path) {
  const std::string output = folder.File(relative_path);
  fs::create_directories(fs::path(output).parent_path());
  WriteBytes(output, "old");
  return output;
}

// Output names as users give them; each leaves exactly the one file.
OutputCase NamedOutput(const char* name, std::string relative_path) {
  return {name,
          [relative_path](const ScratchFolder& folder) { return Existing(folder, relative_path); },
          nullptr,
          [](const ScratchFolder& folder, const std::string& output) {
            EXPECT_EQ(ReadBytes(output), kNewText);
            EXPECT_EQ(RegularFilesBelow(folder.Path()), 1u);
          }};
}

std::string Repeated(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputPath,
    ::testing::Values(
        OutputCase{"NewFile", [](const ScratchFolder& folder) { return folder.File("out.json"); },
                   nullptr,
                   [](const ScratchFolder& folder, const std::string& output) {
                     EXPECT_EQ(ReadBytes(output), kNewText);
                     EXPECT_EQ(folder.Listing(), std::vector<std::string>{"out.json"});
                   }},
        OutputCase{"ExistingFileReplacedCompletelyKeepingItsPermissions",
                   [](const ScratchFolder& folder) {
                     const std::string output = folder.Write("out.json", std::string(100000, 'x'));
                     ::chmod(output.c_str(), 0640);
                     return output;
                   },
                   nullptr,
                   [](const ScratchFolder& folder, const std::string& output) {
                     EXPECT_EQ(ReadBytes(output), kNewText);
                     struct stat status {};
                     ASSERT_EQ(::stat(output.c_str(), &status), 0);
                     EXPECT_EQ(status.st_mode & 07777, 0640u);
                     EXPECT_EQ(folder.Listing(), std::vector<std::string>{"out.json"});
                   }},
        // Writing through a link keeps the link and fills the file it points to.
        OutputCase{"ThroughASymbolicLink",
                   [](const ScratchFolder& folder) {
                     fs::create_directory(folder.File("real"));
                     WriteBytes(folder.File("real/target.json"), "old");
                     fs::create_symlink("real/target.json", folder.File("link.json"));
                     return folder.File("link.json");
                   },
                   nullptr,
                   [](const ScratchFolder& folder, const std::string& output) {
                     EXPECT_TRUE(fs::is_symlink(output));
                     EXPECT_EQ(ReadBytes(folder.File("real/target.json")), kNewText);
                     EXPECT_EQ(RegularFilesBelow(folder.Path()), 1u);
                   }},
        OutputCase{
            "ThroughAnAbsoluteLink",
            [](const ScratchFolder& folder) {
              const std::string target = folder.Write("target.json", "old");
              fs::create_symlink(target, folder.File("link.json"));
              return folder.File("link.json");
            },
            nullptr,
            [](const ScratchFolder& folder, const std::string& output) {
              EXPECT_TRUE(fs::is_symlink(output));
              EXPECT_EQ(ReadBytes(folder.File("target.json")), kNewText);
              EXPECT_EQ(folder.Listing(), (std::vector<std::string>{"link.json", "target.json"}));
            }},
        // A link whose file does not exist yet gets that file, as any plain
        // write through the link would give; the links stay.
        OutputCase{"ThroughALinkToAFileNotYetThere",
                   [](const ScratchFolder& folder) {
                     fs::create_directory(folder.File("real"));
                     fs::create_symlink("real/new.json", folder.File("link.json"));
                     fs::create_symlink("link.json", folder.File("link-to-link.json"));
                     return folder.File("link-to-link.json");
                   },
                   nullptr,
                   [](const ScratchFolder& folder, const std::string& output) {
                     EXPECT_TRUE(fs::is_symlink(folder.File("link.json")));
                     EXPECT_TRUE(fs::is_symlink(output));
                     ASSERT_TRUE(fs::is_regular_file(folder.File("real/new.json")));
                     EXPECT_EQ(ReadBytes(folder.File("real/new.json")), kNewText);
                   }},
        OutputCase{"LinkLoop",
                   [](const ScratchFolder& folder) {
                     fs::create_symlink("b.json", folder.File("a.json"));
                     fs::create_symlink("a.json", folder.File("b.json"));
                     return folder.File("a.json");
                   },
                   "Too many levels of symbolic links",
                   [](const ScratchFolder& folder, const std::string& output) {
                     EXPECT_TRUE(fs::is_symlink(output));
                     EXPECT_EQ(folder.Listing(), (std::vector<std::string>{"a.json", "b.json"}));
                   }},
        OutputCase{"MissingFolder",
                   [](const ScratchFolder& folder) { return folder.File("missing/out.json"); },
                   "No such file or directory",
                   [](const ScratchFolder& folder, const std::string&) {
                     EXPECT_TRUE(folder.Listing().empty());
                   }},
        OutputCase{"Directory",
                   [](const ScratchFolder& folder) {
                     fs::create_directory(folder.File("out.json"));
                     return folder.File("out.json");
                   },
                   "Is a directory",
                   [](const ScratchFolder& folder, const std::string& output) {
                     EXPECT_TRUE(fs::is_empty(output));
                     EXPECT_EQ(folder.Listing(), std::vector<std::string>{"out.json"});
                   }},
        OutputCase{"FolderNamedWithATrailingSlash",
                   [](const ScratchFolder& folder) { return folder.File(""); }, "Is a directory",
                   [](const ScratchFolder& folder, const std::string&) {
                     EXPECT_TRUE(folder.Listing().empty());
                   }},
        // The file system would see only the part before a NUL: another file.
        OutputCase{"NulInThePath",
                   [](const ScratchFolder& folder) {
                     folder.Write("out", "old");
                     return folder.File(std::string("out\0.json", 9));
                   },
                   "Invalid argument",
                   [](const ScratchFolder& folder, const std::string&) {
                     EXPECT_EQ(ReadBytes(folder.File("out")), "old");
                     EXPECT_EQ(folder.Listing(), std::vector<std::string>{"out"});
                   }},
        OutputCase{"FullDevice",
                   [](const ScratchFolder& folder) { return DeviceNode(folder, "full", 7); },
                   "No space left on device",
                   [](const ScratchFolder&, const std::string& output) {
                     EXPECT_TRUE(fs::is_character_file(output));
                   }},
        // A device is written in place, not replaced.
        OutputCase{"Device",
                   [](const ScratchFolder& folder) { return DeviceNode(folder, "null", 3); },
                   nullptr,
                   [](const ScratchFolder&, const std::string& output) {
                     EXPECT_TRUE(fs::is_character_file(output));
                   }},
        NamedOutput("Spaces", "with spaces in it.json"),
        NamedOutput("NonAscii", "r\xC3\xA9sultat \xE6\x97\xA5.json"),
        // 255 bytes, the longest name a folder entry may have.
        NamedOutput("LongestName", std::string(250, 'n') + ".json"),
        NamedOutput("LongPath", Repeated(std::string(200, 'd') + "/", 15) + "out.json")),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

TEST(OutputFile, FailingProducerLeavesTheOldFileAndNoTemporaryFile) {
  ScratchFolder folder;
  const std::string output = folder.Write("out.json", "old");
  EXPECT_THROW(quorin::files::ReplaceFileContents(
                   output,
                   [](const quorin::files::TextSink& write) {
                     write("part of it");
                     throw std::invalid_argument("bad input");
                   },
                   kPrefix),
               std::invalid_argument);
  EXPECT_EQ(ReadBytes(output), "old");
  EXPECT_EQ(folder.Listing(), std::vector<std::string>{"out.json"});
}

// A full disk ends the text at its first failed write, not after the
// producer has made the rest of it; the old file stays and nothing is left.
TEST(OutputFile, AFailedWriteStopsTheProducer) {
  ScratchFolder folder;
  const std::string small_disk = folder.File("small");
  fs::create_directory(small_disk);
  if (::mount("tmpfs", small_disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small_disk};
  const std::string output = small_disk + "/out.json";
  WriteBytes(output, "old");
  const std::string full_device = DeviceNode(folder, "full", 7);
  for (const std::string& path : {output, full_device}) {
    if (path.empty()) continue;
    SCOPED_TRACE(path);
    bool went_on = false;
    try {
      quorin::files::ReplaceFileContents(
          path,
          [&went_on](const quorin::files::TextSink& write) {
            write(std::string(1 << 20, 'x'));
            went_on = true;
            write("the rest");
          },
          kPrefix);
      FAIL() << "a full disk took the text";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), kPrefix + path + ": No space left on device");
    }
    EXPECT_FALSE(went_on);
  }
  EXPECT_EQ(ReadBytes(output), "old");
  EXPECT_EQ(RegularFilesBelow(small_disk), 1u);
}

TEST(OutputFile, NewFileGetsTheModeThatTheUmaskAllows) {
  ScratchFolder folder;
  const mode_t saved = ::umask(027);
  Replace(folder.File("out.json"));
  ::umask(saved);
  struct stat status {};
  ASSERT_EQ(::stat(folder.File("out.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// The superuser writing a user's file leaves it the user's.
TEST(OutputFile, ReplacedFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a file away";
  ScratchFolder folder;
  const std::string output = folder.Write("out.json", "old");
  ASSERT_EQ(::chown(output.c_str(), 65534, 65533), 0);
  Replace(output);
  struct stat status {};
  ASSERT_EQ(::stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65533u);
  EXPECT_EQ(ReadBytes(output), kNewText);
}

// A file mounted over another (as containers mount single files) cannot be
// renamed over; it is written in place.
TEST(OutputFile, MountPointIsWrittenInPlace) {
  ScratchFolder folder;
  const std::string source = folder.Write("source.json", "old");
  const std::string output = folder.Write("mounted.json", "hidden");
  if (::mount(source.c_str(), output.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{output};
  Replace(output);
  EXPECT_EQ(ReadBytes(output), kNewText);
  EXPECT_EQ(ReadBytes(source), kNewText);
  EXPECT_EQ(folder.Listing(), (std::vector<std::string>{"mounted.json", "source.json"}));
}

// /proc/self/fd/N of a pipe reads back as "pipe:[N]", which is no path: the
// output is written into whatever the kernel reaches, as /dev/stdout would be.
TEST(OutputFile, PipeNamedByItsDescriptorIsWrittenInPlace) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Replace("/proc/self/fd/" + std::to_string(ends[1]));
  ::close(ends[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(ends[0]);
  EXPECT_EQ(text, kNewText);
}

// Runs the replacement in a child process as an unprivileged user, so that
// permissions apply even to a test run by the superuser. Gives the message of
// the failure, or "" if it worked.
std::string FailureAsUnprivilegedUser(const std::string& output) {
  int channel[2];
  if (::pipe(channel) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    std::string message;
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      message = "cannot become an unprivileged user";
    } else {
      try {
        message = FailureOf(output);
      } catch (const std::exception& error) {
        message = std::string("unexpected exception: ") + error.what();
      }
    }
    const ssize_t written = ::write(channel[1], message.data(), message.size());
    ::_exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
  }
  ::close(channel[1]);
  std::string message;
  char buffer[512];
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
    message.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed");
  return message;
}

// A folder that others may enter, holding a folder for the output.
struct SharedFolder {
  ScratchFolder folder;
  std::string inner;
  SharedFolder() {
    fs::permissions(folder.Path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    inner = folder.File("inner");
    fs::create_directory(inner);
  }
};

TEST(OutputFile, FolderWithoutWritePermissionFails) {
  SharedFolder setup;
  fs::permissions(setup.inner, fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::group_exec | fs::perms::others_exec);
  const std::string output = setup.inner + "/out.json";
  EXPECT_EQ(FailureAsUnprivilegedUser(output), kPrefix + output + ": Permission denied");
  EXPECT_TRUE(fs::is_empty(setup.inner));
}

// A file that its owner made read-only is not replaced behind their back,
// even where the folder would allow the rename.
TEST(OutputFile, ReadOnlyFileIsNotReplaced) {
  SharedFolder setup;
  fs::permissions(setup.inner, fs::perms::all);
  const std::string output = setup.inner + "/out.json";
  WriteBytes(output, "old");
  fs::permissions(output, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(FailureAsUnprivilegedUser(output), kPrefix + output + ": Permission denied");
  EXPECT_EQ(ReadBytes(output), "old");
}

// No file can be made beside the output, but the output itself may be
// written: it is updated in place once the whole text is ready.
TEST(OutputFile, WritableFileInAFolderThatMayNotBeWrittenIsUpdatedInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand files to another user";
  ScratchFolder folder;
  const std::string output = folder.Write("out.json", std::string(100000, 'x'));
  ASSERT_EQ(::chown(output.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
  EXPECT_EQ(FailureAsUnprivilegedUser(output), "");
  EXPECT_EQ(ReadBytes(output), kNewText);
  EXPECT_EQ(folder.Listing(), std::vector<std::string>{"out.json"});
}

// In a sticky folder that anyone may write to, a link owned by someone who
// is neither the writer nor the folder's owner could have been planted by
// anyone: it is not followed, as the kernel would not follow it either.
TEST(OutputFile, LinkOfAStrangerInAStickyFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand files to other users";
  ScratchFolder folder;
  const std::string shared = folder.File("shared");
  fs::create_directory(shared);
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string victim = folder.Write("victim.json", "old");
  const std::string link = shared + "/out.json";
  fs::create_symlink(victim, link);
  ASSERT_EQ(::lchown(link.c_str(), 65533, 65533), 0);
  EXPECT_EQ(FailureOf(link), kPrefix + link + ": Permission denied");
  EXPECT_EQ(ReadBytes(victim), "old");
  // The folder's owner may follow it.
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  Replace(link);
  EXPECT_EQ(ReadBytes(victim), kNewText);
}

quorin::files::PendingReplacement Pending(const std::string& path, const std::string& text,
                                          const std::function<void()>& meanwhile = nullptr) {
  return {path, [text, meanwhile](const quorin::files::TextSink& write) {
            if (meanwhile) meanwhile();
            write(text);
          }};
}

TEST(FilesTogether, AreAllReplaced) {
  ScratchFolder folder;
  const std::string first = folder.Write("train.json", "old train");
  const std::string second = folder.File("val.json");
  quorin::files::ReplaceFilesTogether({Pending(first, "new train"), Pending(second, "new val")},
                                      kPrefix);
  EXPECT_EQ(ReadBytes(first), "new train");
  EXPECT_EQ(ReadBytes(second), "new val");
  EXPECT_EQ(folder.Listing(), (std::vector<std::string>{"train.json", "val.json"}));
}

TEST(FilesTogether, AFailureBeforeTheRenamesLeavesEveryTarget) {
  ScratchFolder folder;
  const std::string first = folder.Write("train.json", "old train");
  fs::create_directory(folder.File("val.json"));
  EXPECT_THROW(
      quorin::files::ReplaceFilesTogether(
          {Pending(first, "new train"), Pending(folder.File("val.json"), "new val")}, kPrefix),
      std::runtime_error);
  EXPECT_EQ(ReadBytes(first), "old train");
  EXPECT_EQ(folder.Listing(), (std::vector<std::string>{"train.json", "val.json"}));
}

// Two outputs that reach one file, by one name that does not exist yet or
// through a link, are refused before anything is written; the message names
// the output and the first earlier one that reaches the same file.
TEST(FilesTogether, RefusesTwoOutputsThatReachOneFile) {
  ScratchFolder folder;
  const std::string train = folder.Write("train.json", "old train");
  const std::string val = folder.File("val.json");
  const std::string link = folder.File("link.json");
  fs::create_symlink("train.json", link);
  const struct {
    std::vector<std::string> paths;
    std::string refused;
    std::string earlier;
  } cases[] = {{{val, train, val}, val, val}, {{train, val, link}, link, train}};
  for (const auto& c : cases) {
    std::vector<quorin::files::PendingReplacement> pending;
    for (const std::string& path : c.paths) pending.push_back(Pending(path, "new"));
    try {
      quorin::files::ReplaceFilesTogether(pending, kPrefix);
      FAIL() << "two outputs that reach one file were written";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()),
                kPrefix + Shown(c.refused) + ": the same file as " + Shown(c.earlier));
    }
    EXPECT_EQ(ReadBytes(train), "old train");
    EXPECT_EQ(folder.Listing(), (std::vector<std::string>{"link.json", "train.json"}));
  }
}

// What another program puts at a target while the texts are written (a
// file, a folder, a new version of the old file) is found before any rename:
// it stays as that program left it, and so does every other target.
TEST(FilesTogether, ATargetChangedMeanwhileFailsTheSetBeforeAnyRename) {
  const struct {
    const char* name;
    bool existed;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"a folder", false,
       [](const std::string& path) {
         fs::create_directory(path);
         WriteBytes(path + "/inside", "x");
       }},
      {"a new file", false, [](const std::string& path) { WriteBytes(path, "theirs"); }},
      {"a new version", true,
       [](const std::string& path) {
         WriteBytes(path + ".theirs", "theirs");
         fs::rename(path + ".theirs", path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const std::string first = folder.Write("train.json", "old train");
    const std::string second = folder.File("val.json");
    if (c.existed) WriteBytes(second, "old val");
    try {
      quorin::files::ReplaceFilesTogether(
          {Pending(first, "new train"), Pending(second, "new val", [&] { c.change(second); })},
          kPrefix);
      FAIL() << "a target changed meanwhile was replaced";
    } catch (const quorin::files::WriteError& error) {
      EXPECT_EQ(std::string(error.what()),
                kPrefix + second +
                    ": another program changed it while this one was writing it; it is left "
                    "as that one made it");
    }
    EXPECT_EQ(ReadBytes(first), "old train");
    if (c.name != std::string("a folder")) {
      EXPECT_EQ(ReadBytes(second), "theirs");
    }
    EXPECT_EQ(folder.Listing(), (std::vector<std::string>{"train.json", "val.json"}));
  }
}

// The lock of an output set: the lock file beside the first output (beside
// the file that its links lead to) while it is held, gone afterwards; another
// writer of the set, in this process or another, fails at once and writes
// nothing; a replacement on the holding thread is part of the set.
TEST(OutputSetLock, OneWriterOfASetAtATime) {
  ScratchFolder folder;
  const std::string first = folder.Write("train.json", "old train");
  const std::string second = folder.Write("val.json", "old val");
  const std::string link = folder.File("link.json");
  fs::create_symlink("train.json", link);
  const std::string busy =
      kPrefix + first + ": another writer is writing it now (it holds " + first + ".lock)";
  {
    const quorin::files::OutputSetLock lock(link, kPrefix);
    EXPECT_TRUE(fs::exists(first + ".lock"));
    bool produced = false;
    std::thread([&] {
      try {
        quorin::files::ReplaceFilesTogether(
            {first, second}, [&](const std::vector<quorin::files::TextSink>&) { produced = true; },
            kPrefix);
        ADD_FAILURE() << "a second writer of the set went ahead";
      } catch (const quorin::files::WriteError& error) {
        EXPECT_EQ(std::string(error.what()), busy);
        EXPECT_EQ(error.error_number(), EWOULDBLOCK);
      }
    }).join();
    EXPECT_FALSE(produced);
    // Another process.
    const pid_t child = ::fork();
    if (child == 0) {
      try {
        const quorin::files::OutputSetLock other(first, kPrefix);
      } catch (const quorin::files::WriteError&) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    quorin::files::ReplaceFilesTogether({Pending(first, "new train"), Pending(second, "new val")},
                                        kPrefix);
  }
  EXPECT_EQ(ReadBytes(first), "new train");
  EXPECT_EQ(ReadBytes(second), "new val");
  EXPECT_EQ(folder.Listing(), (std::vector<std::string>{"link.json", "train.json", "val.json"}));
  // Released: the next writer goes ahead.
  Replace(first);
  EXPECT_EQ(ReadBytes(first), kNewText);
}

// A lock file left by a writer that was killed is taken over and removed.
TEST(OutputSetLock, ALeftOverLockFileIsTakenOver) {
  ScratchFolder folder;
  const std::string path = folder.Write("out.json", "old");
  WriteBytes(path + ".lock", "");
  Replace(path);
  EXPECT_EQ(ReadBytes(path), kNewText);
  EXPECT_EQ(folder.Listing(), (std::vector<std::string>{"out.json"}));
  // A file of that name with contents is not a lock file of ours: it is kept.
  WriteBytes(path + ".lock", "notes");
  Replace(path);
  EXPECT_EQ(ReadBytes(path + ".lock"), "notes");
}

// One producer writes every text at once, piece by piece in turn; a failure
// halfway leaves every target and no temporary file.
TEST(FilesTogether, TextsWrittenSideBySide) {
  ScratchFolder folder;
  const std::string first = folder.Write("train.json", "old train");
  const std::string second = folder.File("val.json");
  const auto interleaved = [](bool fail) {
    return [fail](const std::vector<quorin::files::TextSink>& writes) {
      writes[0]("new ");
      writes[1]("new ");
      if (fail) throw std::runtime_error("stopped");
      writes[1]("val");
      writes[0]("train");
    };
  };
  EXPECT_THROW(quorin::files::ReplaceFilesTogether({first, second}, interleaved(true), kPrefix),
               std::runtime_error);
  EXPECT_EQ(ReadBytes(first), "old train");
  EXPECT_EQ(folder.Listing(), (std::vector<std::string>{"train.json"}));
  quorin::files::ReplaceFilesTogether({first, second}, interleaved(false), kPrefix);
  EXPECT_EQ(ReadBytes(first), "new train");
  EXPECT_EQ(ReadBytes(second), "new val");
  EXPECT_EQ(folder.Listing(), (std::vector<std::string>{"train.json", "val.json"}));
}

// Every target is checked before the producer runs: a text is not made for
// nothing.
TEST(FilesTogether, AnUnusableTargetFailsBeforeAnyTextIsMade) {
  ScratchFolder folder;
  const std::string first = folder.Write("train.json", "old train");
  fs::create_directory(folder.File("val.json"));
  bool produced = false;
  try {
    quorin::files::ReplaceFilesTogether(
        {first, folder.File("val.json")},
        [&produced](const std::vector<quorin::files::TextSink>&) { produced = true; }, kPrefix);
    FAIL() << "a folder was written as an output";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), kPrefix + folder.File("val.json") + ": Is a directory");
  }
  EXPECT_FALSE(produced);
  EXPECT_EQ(ReadBytes(first), "old train");
  EXPECT_EQ(folder.Listing(), (std::vector<std::string>{"train.json", "val.json"}));
}

using quorin::files::ReplacedFilesFreedAside;

// Files this process holds open that no name reaches any more.
std::size_t UnlinkedFilesHeld() {
  std::size_t held = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat status {};
    const int fd = std::stoi(entry.path().filename().string());
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 0) ++held;
  }
  return held;
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ReplacedFilesFreedAside, IsTheScopeOfItsThreadUntilItFinishes) {
  EXPECT_EQ(ReplacedFilesFreedAside::OnThisThread(), nullptr);
  ReplacedFilesFreedAside outer;
  {
    ReplacedFilesFreedAside inner;
    EXPECT_EQ(ReplacedFilesFreedAside::OnThisThread(), &inner);
    std::thread([] { EXPECT_EQ(ReplacedFilesFreedAside::OnThisThread(), nullptr); }).join();
  }
  EXPECT_EQ(ReplacedFilesFreedAside::OnThisThread(), &outer);
  outer.Finish();
  EXPECT_EQ(ReplacedFilesFreedAside::OnThisThread(), nullptr);
}

TEST(ReplacedFilesFreedAside, ClosesWhatItKeepsWhetherFreedAsideOrNot) {
  ScratchFolder folder;
  const std::string path = folder.Write("old.json", "old");
  const int freed = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  const int kept = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(freed, 0);
  ASSERT_GE(kept, 0);
  ReplacedFilesFreedAside scope;
  scope.Keep(freed);
  scope.FreeKept();
  scope.Keep(kept);
  scope.Finish();
  EXPECT_FALSE(IsOpen(freed));
  EXPECT_FALSE(IsOpen(kept));
}

// Whatever its size, the old file is gone once the replacement's scope has
// finished, and without a scope once the replacement returns.
TEST(ReplacedFilesFreedAside, LeavesNoReplacedFileBehind) {
  for (const std::size_t old_size : {std::size_t{3}, std::size_t{5} << 20}) {
    for (const bool scoped : {false, true}) {
      SCOPED_TRACE(std::to_string(old_size) + (scoped ? " bytes, scoped" : " bytes"));
      ScratchFolder folder;
      const std::string path = folder.Write("out.json", std::string(old_size, 'o'));
      const std::string other = folder.Write("other.json", std::string(old_size, 'p'));
      const std::size_t held_before = UnlinkedFilesHeld();
      if (scoped) {
        ReplacedFilesFreedAside scope;
        Replace(path);
        quorin::files::ReplaceFilesTogether({Pending(other, "new other")}, kPrefix);
        scope.Finish();
      } else {
        Replace(path);
      }
      EXPECT_EQ(UnlinkedFilesHeld(), held_before);
      EXPECT_EQ(ReadBytes(path), kNewText);
      if (scoped) {
        EXPECT_EQ(ReadBytes(other), "new other");
      }
      EXPECT_EQ(folder.Listing(), (std::vector<std::string>{"other.json", "out.json"}));
    }
  }
}

}  // namespace
