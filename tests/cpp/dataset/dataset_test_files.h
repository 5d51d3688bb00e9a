#pragma once

// Annotation files on disk for the data set tests: a scratch folder per test
// and a small writer for whole annotation files around a few shapes.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "dataset/coco_dataset.h"

namespace quorin::testing {

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write test file " + path);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read test file " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DatasetFolder {
 public:
  DatasetFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorin-dataset-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~DatasetFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  DatasetFolder(const DatasetFolder&) = delete;
  DatasetFolder& operator=(const DatasetFolder&) = delete;

  std::string File(const std::string& name) const { return path_ + "/" + name; }

  std::string Write(const std::string& name, const std::string& text) const {
    WriteText(File(name), text);
    return File(name);
  }

  // Names of everything in the folder, sorted.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

// A complete annotation file: the image section, a user, the labels and the
// body (shapes and masks).
inline std::string AnnotationXml(const std::string& file_name, const std::string& labels,
                                 const std::string& body, const std::string& width = "640",
                                 const std::string& height = "480") {
  std::string label_list;
  std::string::size_type start = 0;
  while (start <= labels.size() && !labels.empty()) {
    std::string::size_type end = labels.find(',', start);
    if (end == std::string::npos) end = labels.size();
    label_list += "<Label LabelType=\"" + labels.substr(start, end - start) + "\"/>";
    start = end + 1;
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Annotation><ImageInformation><FileName>" +
         file_name + "</FileName><Width>" + width + "</Width><Height>" + height +
         "</Height></ImageInformation><User UserID=\"u\" Time=\"2026-01-02 03:04:05\"/><LabelList>" +
         label_list + "</LabelList>" + body + "</Annotation>";
}

// Builds with a fixed creation date, so that whole texts can be compared.
inline CocoDatasetOptions FixedDateOptions() {
  CocoDatasetOptions options;
  options.date_created = "2026-12-01";
  return options;
}

inline nlohmann::ordered_json BuildJson(const std::vector<std::string>& files,
                                        const CocoDatasetOptions& options,
                                        CocoDatasetReport& report) {
  return nlohmann::ordered_json::parse(BuildCocoDatasetText(files, options, report));
}

}  // namespace quorin::testing
