#include "dataset/output_formats.h"

#include <algorithm>
#include <cstring>

namespace quorin::dataset {

std::unique_ptr<PreparedPart> DatasetWriter::Prepare(const FileContribution&) const {
  return nullptr;
}

// Never destroyed: a worker may outlive the process's static objects.
const std::vector<OutputFormat>& OutputFormats() {
  static const std::vector<OutputFormat>& formats = *new std::vector<OutputFormat>{
      {"coco", false, &MakeCocoWriter},
  };
  return formats;
}

const OutputFormat* FindOutputFormat(const std::string& name) {
  const std::vector<OutputFormat>& formats = OutputFormats();
  const auto found = std::find_if(formats.begin(), formats.end(), [&name](const OutputFormat& f) {
    return name == f.name;
  });
  return found == formats.end() ? nullptr : &*found;
}

std::string TreePathWithExtension(const std::string& tree_name, const char* extension) {
  const std::size_t slash = tree_name.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = tree_name.rfind('.');
  const std::size_t stem_end = dot == std::string::npos || dot <= base ? tree_name.size() : dot;
  return tree_name.substr(0, stem_end) + extension;
}

}  // namespace quorin::dataset
