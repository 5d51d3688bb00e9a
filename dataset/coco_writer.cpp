// The COCO writer: one JSON data set per split. The workers make the text of
// each file's annotation entries; at the file's turn its ids are put in.

#include <memory>

#include "dataset/dataset_text.h"
#include "dataset/dataset_writer.h"
#include "dataset/output_formats.h"

namespace quorin::dataset {
namespace {

struct CocoPart : PreparedPart {
  AnnotationTexts texts;
  std::size_t Bytes() const override {
    return texts.text.size() + texts.ends.size() * sizeof(std::size_t);
  }
};

class CocoWriter : public DatasetWriter {
 public:
  explicit CocoWriter(const WriterSetup& setup)
      : indent_(setup.options->indent), paths_(setup.outputs->coco_paths) {
    splits_.reserve(setup.sinks.size());
    for (const files::TextSink& sink : setup.sinks)
      splits_.emplace_back(setup.stamp, indent_, sink);
  }

  std::unique_ptr<PreparedPart> Prepare(const FileContribution& file) const override {
    auto part = std::make_unique<CocoPart>();
    part->texts = AnnotationTextsOf(file, indent_);
    return part;
  }

  void Add(const FileContribution& file, const FileIds& ids, PreparedPart* part) override {
    DatasetTextWriter& split = splits_[file.split];
    // Areas in square millimetres are known only now, from the image (the
    // build keeps the shapes when images are checked).
    // The worker's text stays in its part, which goes back to that worker to
    // be freed: freed here, its memory would go back to the other thread's
    // allocator under a lock that the worker takes for its next file.
    const double pixel_area_mm2 = ids.image.pixel_area_mm2;
    if (pixel_area_mm2 > 0) {
      split.AddAnnotations(AnnotationTextsOf(file, indent_, pixel_area_mm2), file, ids);
    } else {
      split.AddAnnotations(static_cast<const CocoPart*>(part)->texts, file, ids);
    }
    split.AddImage(file, ids.image_id, ids.image);
  }

  void Finish(const std::vector<std::string>& categories) override {
    for (DatasetTextWriter& split : splits_) split.Finish(categories);
  }

  std::vector<std::string> Written() const override { return paths_; }

 private:
  int indent_;
  std::vector<std::string> paths_;
  std::vector<DatasetTextWriter> splits_;
};

}  // namespace

std::unique_ptr<DatasetWriter> MakeCocoWriter(const WriterSetup& setup) {
  return std::make_unique<CocoWriter>(setup);
}

}  // namespace quorin::dataset
