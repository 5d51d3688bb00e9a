#pragma once

// Internal: the data set's JSON text, written as the files come: "info" and
// "licenses", the annotations file by file, then "images" and "categories",
// which need every file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/file_replacement.h"
#include "core/json_text.h"
#include "dataset/dataset_writer.h"
#include "dataset/file_contribution.h"

namespace quorin::dataset {

// The annotation entries of one file but for their ids, which depend on the
// files before it: made on any thread, the ids are put in when the file's
// turn comes.
struct AnnotationTexts {
  // Each entry's members after "category_id" and its end, one after the
  // other; entry i ends at ends[i].
  std::string text;
  std::vector<std::size_t> ends;
};

// With a pixel area (square millimetres), each entry also carries "area_mm2".
AnnotationTexts AnnotationTextsOf(const FileContribution& file, int indent,
                                  double pixel_area_mm2 = 0);

// One output's text, piece by piece to the sink, as nlohmann's dump of the
// whole document gives it with this indent (negative: compact).
class DatasetTextWriter {
 public:
  // Writes "info", "licenses" and opens "annotations".
  DatasetTextWriter(const DatasetStamp& stamp, int indent, files::TextSink sink);

  // The entries are numbered from ids.first_annotation_id; each takes the
  // category id of its shape's label.
  void AddAnnotations(const AnnotationTexts& texts, const FileContribution& file,
                      const FileIds& ids);
  // The file's element of "images", kept until Finish: what the array keeps
  // of a file is its text.
  // `image` may name a converted image and add members.
  void AddImage(const FileContribution& file, std::size_t id, const ImageVerdict& image = {});

  // Closes "annotations" and writes "images" and "categories".
  void Finish(const std::vector<std::string>& categories);

 private:
  // What stands before an entry's id, image id and category id.
  std::string before_id_;
  std::string before_image_id_;
  std::string before_category_id_;
  core::JsonTextWriter images_;
  core::JsonTextWriter out_;
};

}  // namespace quorin::dataset
