// The COCO file: the text rendering of the COCO content, written without the
// JSON tree that BuildCOCODocument gives native callers, at a fraction of its
// time and memory.

#include "coco/coco_content.h"
#include "coco/coco_export.h"
#include "coco/coco_layout.h"
#include "core/file_replacement.h"
#include "core/json_text.h"

namespace {

using quorin::coco::FileContent;

// More than the text can take: a number takes at most 24 characters after its
// indent, and an escaped text at most six times its own length.
std::size_t SizeBound(const FileContent& content) {
  constexpr std::size_t kPerNumber = 4 * 5 + 24 + 2;
  constexpr std::size_t kPerEntry = 512;
  std::size_t strings = 0;
  for (const std::string& name : content.category_names) strings += name.size();
  for (const quorin::coco::MaskEntry& mask : content.masks) {
    strings += mask.description.size() + mask.index.size() + mask.color.size();
  }
  for (const quorin::coco::ShapeEntry& shape : content.shapes) strings += shape.mask.size();
  for (const auto& field : content.image) strings += field.second.size();
  for (const auto& field : content.user) strings += field.second.size();
  return 4096 + 6 * strings + kPerNumber * (content.numbers.size() + 4 * content.shapes.size()) +
         kPerEntry * (content.shapes.size() + content.masks.size() + content.category_names.size());
}

// Exactly the text of BuildCOCODocument(document).dump(4, ' ', false, strict)
// for the loaded file, with the same failures: a text that is not UTF-8 fails
// only once all the rest has been read, as in the dump of a finished document.
std::string COCOFileText(const std::string& xml_path) {
  const FileContent content = quorin::coco::FileContentOf(xml_path);
  quorin::core::JsonTextWriter out(4, SizeBound(content));
  quorin::coco::WriteCocoDocument(out, content);
  return out.Finish();
}

}  // namespace

// The output file is replaced only once the whole text has been made.
void GenerateCOCOJson(const std::string& xml_path, const std::string& output_path) {
  const std::string text = COCOFileText(xml_path);
  std::vector<quorin::files::FileIdentity> input;
  if (const auto identity = quorin::files::IdentityOf(xml_path)) input.push_back(*identity);
  quorin::files::ReplaceFileContents(
      output_path, [&text](const quorin::files::TextSink& write) { write(text); },
      "Failed to write COCO file: ", input);
}
