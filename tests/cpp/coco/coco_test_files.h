#pragma once

// Scratch folders and whole-file reads and writes for the tests that convert
// annotation files and inspect what lands on disk.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include "coco/coco_export.h"
#include "test_support.h"

namespace quorin::testing {

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write test file " + path);
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read test file " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh, empty folder of its own for each test, removed with everything in
// it when the test ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorin-coco-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // Writes `xml` to a file of the folder and returns its path.
  std::string Xml(const std::string& xml, const std::string& name = "input.xml") const {
    const std::string path = File(name);
    WriteBytes(path, xml);
    return path;
  }

 private:
  std::string path_;
};

// GenerateCOCOJson without the loaded path on standard output, which would
// only clutter the test log.
inline void ConvertQuietly(const std::string& xml_path, const std::string& output_path) {
  StreamCapture out(std::cout);
  StreamCapture err(std::cerr);
  GenerateCOCOJson(xml_path, output_path);
}

}  // namespace quorin::testing
