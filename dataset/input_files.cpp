#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ordered_work.h"
#include "dataset/coco_dataset.h"
#include "dataset/file_contribution.h"
#include "dataset/folder_entries.h"

namespace quorin::dataset {
namespace {

bool HasXmlSuffix(std::string_view name) {
  constexpr std::string_view suffix = ".xml";
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

FolderEntry KindOfEntry(const std::string& path, std::string_view name, unsigned char type) {
  if (type == DT_DIR) return FolderEntry::kFolder;
  const bool xml = HasXmlSuffix(name);
  if (type == DT_REG) return xml ? FolderEntry::kAnnotationFile : FolderEntry::kOther;
  if (type != DT_LNK && type != DT_UNKNOWN) return FolderEntry::kOther;
  struct stat status {};
  if (type == DT_UNKNOWN) {
    if (::lstat(path.c_str(), &status) != 0) return FolderEntry::kOther;
    if (S_ISDIR(status.st_mode)) return FolderEntry::kFolder;
    if (!S_ISLNK(status.st_mode)) {
      return xml && S_ISREG(status.st_mode) ? FolderEntry::kAnnotationFile : FolderEntry::kOther;
    }
  }
  // A link: only one named like an annotation file is followed.
  if (!xml || ::stat(path.c_str(), &status) != 0) return FolderEntry::kOther;
  return S_ISREG(status.st_mode) ? FolderEntry::kAnnotationFile : FolderEntry::kOther;
}

namespace {

// An open folder listing, closed when it goes.
class FolderListing {
 public:
  // A folder found by the walk is opened without following a link, so that
  // one put in its place after it was listed is not walked either.
  FolderListing(const std::string& path, bool follow_link) {
    const int descriptor =
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
    if (descriptor < 0) {
      error_ = errno;
      return;
    }
    folder_ = ::fdopendir(descriptor);
    if (folder_ == nullptr) {
      error_ = errno;
      ::close(descriptor);
    }
  }
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  ~FolderListing() {
    if (folder_ != nullptr) ::closedir(folder_);
  }

  // The next entry other than "." and "..", or null at the end or on an
  // error, which error() then gives.
  const dirent* Next() {
    while (folder_ != nullptr && error_ == 0) {
      errno = 0;
      const dirent* entry = ::readdir(folder_);
      if (entry == nullptr) {
        error_ = errno;
        return nullptr;
      }
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return entry;
    }
    return nullptr;
  }

  int error() const { return error_; }

 private:
  DIR* folder_ = nullptr;
  int error_ = 0;
};

// Every *.xml file below `folder`, in byte order of their paths. A subfolder
// that cannot be read is noted and its siblings are still searched; links to
// folders are not followed, so no link can make the walk go round.
void CollectXmlFilesBelow(const std::string& folder, AnnotationFiles& listing) {
  std::vector<std::string> found;
  std::vector<std::string> pending{folder};
  bool at_input = true;
  while (!pending.empty()) {
    const std::string current = std::move(pending.back());
    pending.pop_back();
    FolderListing entries(current, at_input);
    at_input = false;
    while (const dirent* entry = entries.Next()) {
      const std::string_view name = entry->d_name;
      if (entry->d_type == DT_REG && !HasXmlSuffix(name)) continue;
      std::string path = JoinedPath(current, name);
      switch (KindOfEntry(path, name, entry->d_type)) {
        case FolderEntry::kFolder:
          pending.push_back(std::move(path));
          break;
        case FolderEntry::kAnnotationFile:
          found.push_back(std::move(path));
          break;
        case FolderEntry::kOther:
          break;
      }
    }
    if (entries.error() != 0) {
      listing.unreadable.push_back(
          {current, "cannot be read: " + std::generic_category().message(entries.error())});
    }
  }
  std::sort(found.begin(), found.end());
  listing.files.insert(listing.files.end(), std::make_move_iterator(found.begin()),
                       std::make_move_iterator(found.end()));
}

// The status of input paths, links followed, looked up one after the other.
// Inputs of one folder that come one after another (a shell's expansion of
// *.xml) are looked up from that folder, so that the system walks the
// folder's path once for all of them rather than for each.
class InputStatus {
 public:
  InputStatus() = default;
  InputStatus(const InputStatus&) = delete;
  InputStatus& operator=(const InputStatus&) = delete;
  ~InputStatus() {
    if (folder_ >= 0) ::close(folder_);
  }

  bool Get(const std::string& path, struct stat& status) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
      return ::stat(path.c_str(), &status) == 0;
    }
    const std::string_view folder(path.data(), slash == 0 ? 1 : slash);
    if (folder != folder_path_) Open(std::string(folder));
    if (folder_ < 0) return ::stat(path.c_str(), &status) == 0;
    return ::fstatat(folder_, path.c_str() + slash + 1, &status, 0) == 0;
  }

 private:
  // Where the folder cannot be opened, its inputs are looked up by their
  // whole path, which fails or succeeds as it would have.
  void Open(std::string folder) {
    if (folder_ >= 0) ::close(folder_);
    folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    folder_path_ = std::move(folder);
  }

  std::string folder_path_;
  int folder_ = -1;
};

struct InputKind {
  bool found = false;
  bool folder = false;
};

void LookUpInputs(const std::vector<std::string>& inputs, std::size_t begin, std::size_t end,
                  std::vector<InputKind>& kinds) {
  InputStatus input_status;
  for (std::size_t i = begin; i < end; ++i) {
    struct stat status {};
    const std::string& input = inputs[i];
    const bool found = input.find('\0') == std::string::npos && input_status.Get(input, status);
    kinds.push_back({found, found && S_ISDIR(status.st_mode)});
  }
}

// Inputs are looked up this many to a thread's part; many named files (a
// shell's expansion of a folder's *.xml) on a few threads, a handful on this
// one.
constexpr std::size_t kInputsPerPart = 512;
constexpr unsigned kMostLookupThreads = 8;

std::vector<InputKind> KindsOfInputs(const std::vector<std::string>& inputs) {
  return ItemsInParts<InputKind>(
      inputs.size(), kInputsPerPart,
      std::clamp(std::thread::hardware_concurrency(), 1u, kMostLookupThreads),
      [&inputs](std::size_t begin, std::size_t end, std::vector<InputKind>& kinds) {
        LookUpInputs(inputs, begin, end, kinds);
      });
}

}  // namespace
}  // namespace quorin::dataset

AnnotationFiles FindAnnotationFiles(const std::vector<std::string>& inputs) {
  AnnotationFiles listing;
  const std::vector<quorin::dataset::InputKind> kinds = quorin::dataset::KindsOfInputs(inputs);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i];
    // The file system would see only the part before a NUL: another file.
    if (input.find('\0') != std::string::npos) {
      throw CocoDatasetInputError(input, "the path holds a NUL character");
    }
    if (!kinds[i].found) throw CocoDatasetInputError(input, "no such file or folder");
    const bool folder = kinds[i].folder;
    const std::size_t before = listing.files.size();
    if (folder) {
      const std::size_t unreadable_before = listing.unreadable.size();
      quorin::dataset::CollectXmlFilesBelow(input, listing);
      if (listing.files.size() == before && listing.unreadable.size() == unreadable_before) {
        throw CocoDatasetInputError(input, "the folder holds no .xml file");
      }
    } else {
      listing.files.push_back(input);
    }
    listing.origins.push_back({folder, listing.files.size() - before});
  }
  return listing;
}

std::vector<std::string> ListAnnotationFiles(const std::vector<std::string>& inputs) {
  AnnotationFiles listing = FindAnnotationFiles(inputs);
  if (!listing.unreadable.empty()) {
    throw CocoDatasetInputError(listing.unreadable.front().path, listing.unreadable.front().reason);
  }
  return std::move(listing.files);
}
