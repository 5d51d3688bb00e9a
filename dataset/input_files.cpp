#include <algorithm>
#include <filesystem>
#include <system_error>

#include "dataset/coco_dataset.h"

namespace fs = std::filesystem;

namespace {

bool IsAnnotationFile(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  const std::string suffix = ".xml";
  if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  std::error_code error;
  return entry.is_regular_file(error);
}

std::vector<std::string> XmlFilesBelow(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (IsAnnotationFile(*walk)) found.push_back(walk->path().string());
  }
  if (error) throw CocoDatasetInputError(folder, "cannot be read: " + error.message());
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::vector<std::string> ListAnnotationFiles(const std::vector<std::string>& inputs) {
  std::vector<std::string> files;
  for (const std::string& input : inputs) {
    std::error_code error;
    const fs::file_status status = fs::status(input, error);
    if (fs::is_directory(status)) {
      std::vector<std::string> found = XmlFilesBelow(input);
      if (found.empty()) throw CocoDatasetInputError(input, "the folder holds no .xml file");
      files.insert(files.end(), found.begin(), found.end());
    } else if (fs::exists(status)) {
      files.push_back(input);
    } else {
      throw CocoDatasetInputError(input, "no such file or folder");
    }
  }
  return files;
}
