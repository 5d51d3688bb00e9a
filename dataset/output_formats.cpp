/*
 * Keeps the table that pairs each output format's name with the function that makes its writer,
 * and gives DatasetWriter's default answers. It also builds paths in the output tree: TreeFilePath
 * joins output folder, format folder, split name and tree path, and WriteTreeFile makes the
 * folders above such a path before it replaces the file's contents.
 */
#include "dataset/output_formats.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>

namespace quorin::dataset {

std::string DatasetWriter::ReasonAgainst(const FileContribution&, const ImageVerdict&) const {
  return "";
}

// A null part still takes its place in ReadFile::parts, which keeps one entry per writer;
// TextBytes counts it as 0 bytes.
std::unique_ptr<PreparedPart> DatasetWriter::Prepare(const FileContribution&) const {
  return nullptr;
}

// Never destroyed: a worker may outlive the process's static objects.
const std::vector<OutputFormat>& OutputFormats() {
  static const std::vector<OutputFormat>& formats = *new std::vector<OutputFormat>{
      {"coco", false, &MakeCocoWriter},
      {"yolo", true, &MakeYoloWriter},
      {"masks", true, &MakeMaskWriter},
  };
  return formats;
}

const OutputFormat* FindOutputFormat(const std::string& name) {
  const std::vector<OutputFormat>& formats = OutputFormats();
  const auto found = std::find_if(formats.begin(), formats.end(),
                                  [&name](const OutputFormat& f) { return name == f.name; });
  // The pointer goes into the table that is never destroyed, so it stays valid; an unknown name
  // gives null.
  return found == formats.end() ? nullptr : &*found;
}

std::string TreePathWithExtension(const std::string& tree_name, const char* extension) {
  const std::size_t slash = tree_name.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = tree_name.rfind('.');
  // A dot in a folder's name or at the start of the file's name begins no extension: "a.b/c" keeps
  // all 5 characters, "a.b/img.png" is cut at 7.
  const std::size_t stem_end = dot == std::string::npos || dot <= base ? tree_name.size() : dot;
  return tree_name.substr(0, stem_end) + extension;
}

}  // namespace quorin::dataset

namespace quorin::dataset {
namespace {

// Makes each missing folder of `path`'s parent, from the top down.
void MakeParentFolders(const std::string& path) {
  // Starting at 1 skips the root's slash: "/a/b/c.txt" makes "/a", then "/a/b".
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST) continue;
    throw std::runtime_error("Cannot make the folder " + folder + ": " + std::strerror(errno));
  }
}

}  // namespace

std::string TreeFilePath(const WriterSetup& setup, const char* format_folder, std::size_t split,
                         const std::string& tree_path) {
  std::string path = JoinedPath(setup.outputs->folder, format_folder);
  path = JoinedPath(path, setup.outputs->split_names.at(split));
  return JoinedPath(path, tree_path);
}

void WriteTreeFile(const std::string& path, const std::string& bytes,
                   const std::vector<files::FileIdentity>& inputs) {
  MakeParentFolders(path);
  files::ReplaceFileContents(
      path, [&bytes](const files::TextSink& write) { write(bytes); }, "Cannot write ", inputs);
}

}  // namespace quorin::dataset
