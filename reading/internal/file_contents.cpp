/*
 * Reads one parsed document in two stages: queries over the intact tree first, then a walk that
 * gives the tree up as it yields annotations, whose coordinate texts are also turned into numbers.
 * When a load fails, the result and problem say why and the contents stay empty.
 */
#include "reading/internal/file_contents.h"

#include <utility>

#include "reading/annotation_reading.h"
#include "reading/internal/element_walk.h"
#include "reading/internal/numbers.h"

namespace quorin::reading {
namespace {

std::vector<CoordinateNumbers> CoordinatesOf(const AnnotationKind& kind,
                                             const AnnotationRecord& record) {
  std::vector<CoordinateNumbers> coordinates;
  for (const auto& [key, text] : record) {
    const char* const coordinate_key = CoordinateKey(kind, key);
    if (coordinate_key == nullptr) continue;
    CoordinateNumbers numbers{coordinate_key, {}};
    AppendParsedPoints(text, numbers.values, UnreadableTokens::kSkipped);
    // Keeps the x, y pairs whole: of five numbers, two pairs stay and the fifth goes.
    if (numbers.values.size() % 2 != 0) numbers.values.pop_back();
    coordinates.push_back(std::move(numbers));
  }
  return coordinates;
}

}  // namespace

FileContents ReadFileContents(pugi::xml_document& document) {
  FileContents contents;
  contents.image = ParseImageInformation(document);
  contents.has_user = static_cast<bool>(FirstElementBelow(document, "User"));
  if (contents.has_user) contents.user = ParseUserInformation(document);
  contents.labels = ParseLabelList(document);
  contents.masks = ParseMask(document);
  // Has to come last: it gives up subtrees that the header and mask queries above still need to
  // find.
  ForEachAnnotationReleasing(
      document, [&contents](const AnnotationKind& kind, AnnotationRecord&& record) {
        // Taken while the record still holds its texts; the next line moves them out.
        std::vector<CoordinateNumbers> coordinates = CoordinatesOf(kind, record);
        contents.shapes.push_back({&kind, std::move(record), std::move(coordinates)});
      });
  return contents;
}

FileReading ReadFileQuietly(const std::string& path) {
  LoadingOptions quiet;
  quiet.print_path = false;
  FileReading reading;
  LoadedDocument file(path, quiet, reading.result, reading.problem);
  if (reading.result) reading.contents = ReadFileContents(file.document());
  return reading;
}

}  // namespace quorin::reading
