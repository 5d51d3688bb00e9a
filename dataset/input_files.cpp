#include <algorithm>
#include <filesystem>
#include <system_error>

#include "dataset/coco_dataset.h"

namespace fs = std::filesystem;

namespace {

bool IsAnnotationFile(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  const std::string suffix = ".xml";
  if (name.size() < suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  std::error_code error;
  return entry.is_regular_file(error);
}

// Every *.xml file below `folder`, in byte order of their paths. A subfolder
// that cannot be read is noted and its siblings are still searched; links to
// folders are not followed, so no link can make the walk go round.
void CollectXmlFilesBelow(const std::string& folder, AnnotationFiles& listing) {
  std::vector<std::string> found;
  std::vector<fs::path> pending{fs::path(folder)};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    fs::directory_iterator entries(current, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
      std::error_code ignored;
      if (entries->is_directory(ignored) && !entries->is_symlink(ignored)) {
        pending.push_back(entries->path());
      } else if (IsAnnotationFile(*entries)) {
        found.push_back(entries->path().string());
      }
    }
    if (error)
      listing.unreadable.push_back({current.string(), "cannot be read: " + error.message()});
  }
  std::sort(found.begin(), found.end());
  listing.files.insert(listing.files.end(), found.begin(), found.end());
}

}  // namespace

AnnotationFiles FindAnnotationFiles(const std::vector<std::string>& inputs) {
  AnnotationFiles listing;
  for (const std::string& input : inputs) {
    // The file system would see only the part before a NUL: another file.
    if (input.find('\0') != std::string::npos) {
      throw CocoDatasetInputError(input, "the path holds a NUL character");
    }
    std::error_code error;
    const fs::file_status status = fs::status(input, error);
    const std::size_t before = listing.files.size();
    if (fs::is_directory(status)) {
      const std::size_t unreadable_before = listing.unreadable.size();
      CollectXmlFilesBelow(input, listing);
      if (listing.files.size() == before && listing.unreadable.size() == unreadable_before) {
        throw CocoDatasetInputError(input, "the folder holds no .xml file");
      }
    } else if (fs::exists(status)) {
      listing.files.push_back(input);
    } else {
      throw CocoDatasetInputError(input, "no such file or folder");
    }
    listing.origins.push_back({fs::is_directory(status), listing.files.size() - before});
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
