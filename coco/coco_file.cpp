// The COCO file: the text rendering of the COCO content, written without the
// JSON tree that BuildCOCODocument gives native callers, at a fraction of its
// time and memory.

#include <cstdint>
#include <stdexcept>

#include "coco/coco_content.h"
#include "coco/coco_export.h"
#include "coco/coco_layout.h"
#include "core/file_replacement.h"
#include "core/json_text.h"
#include "core/memory_release.h"

namespace {

// Takes the calls of the text writer and only checks the texts, in the order
// in which a dump of the document meets them.
class TextCheck {
 public:
  void BeginObject() {}
  void EndObject() {}
  void BeginArray() {}
  void EndArray() {}
  void Key(const char*) {}
  void String(const std::string& value) { quorin::core::RequireEncodable(value); }
  void Number(double) {}
  void Integer(std::int64_t) {}
  void Null() {}
  void Numbers(const double*, const double*) {}
};

// Exactly the text of BuildCOCODocument(document).dump(4, ' ', false, strict)
// for the loaded file, with the same failures in the same order. Every failure
// comes before the first byte is written (a text that is not UTF-8 fails as
// the dump of the finished document fails), and the text goes to the output
// as it is made: a new file that replaces the old one once it is complete.
void WriteCocoFile(const std::string& xml_path, const std::string& output_path) {
  const quorin::coco::FileContent content = quorin::coco::FileContentOf(xml_path);
  TextCheck check;
  quorin::coco::WriteCocoDocument(check, content);
  std::vector<quorin::files::FileIdentity> input;
  if (const auto identity = quorin::files::IdentityOf(xml_path)) input.push_back(*identity);
  try {
    quorin::files::ReplaceFileContents(
        output_path,
        [&content](const quorin::files::TextSink& write) {
          // The per-file layout keeps the JSON library's own number text.
          quorin::core::JsonTextWriter out(4, write, quorin::core::NumberText::kJsonLibrary);
          quorin::coco::WriteCocoDocument(out, content);
          out.Finish();
        },
        "Failed to write COCO file: ", input);
  } catch (const quorin::files::WriteError& error) {
    // The writer's own type is internal: callers get what the header names.
    throw std::runtime_error(error.what());
  }
}

}  // namespace

// The content's memory goes back to the system with the call, also when
// the call fails.
void GenerateCOCOJson(const std::string& xml_path, const std::string& output_path) {
  const quorin::core::FreedMemoryGoesBack given_back;
  WriteCocoFile(xml_path, output_path);
}
