// The gallery writer: writes no file, but keeps in the report what a page of
// the data set draws of each image and shape, the values of their COCO
// entries, so that the page is made from the build rather than from reading
// its output again.

#include <memory>
#include <utility>

#include "dataset/dataset_writer.h"

namespace quorin::dataset {
namespace {

class GalleryWriter : public DatasetWriter {
 public:
  explicit GalleryWriter(const WriterSetup& setup) : report_(*setup.report) {}

  bool ReadsShapes() const override { return true; }

  void Add(const FileContribution& file, const FileIds& ids, PreparedPart*) override {
    GalleryImage image;
    image.split = file.split;
    image.id = ids.image_id;
    // A converted image takes the place of the annotation's own.
    image.file_name = ids.image.file_name.empty() ? file.file_name : ids.image.file_name;
    if (const std::vector<double>* spacing = ids.image.PixelSpacing()) {
      image.pixel_spacing = *spacing;
    }
    image.annotation_file = file.annotation_file.value_or("");
    image.width = file.width;
    image.height = file.height;
    image.shapes.reserve(file.shapes.size());
    for (std::size_t i = 0; i < file.shapes.size(); ++i) {
      const ShapeContribution& shape = file.shapes[i];
      GalleryShape kept;
      kept.category_id = ids.label_ids[file.label_of_shape[i]];
      kept.kind = shape.kind;
      kept.index = shape.index;
      kept.description = shape.description;
      const double* polygon = shape.Polygon(file.numbers);
      kept.polygon.assign(polygon, polygon + shape.polygon_size);
      const double* box = shape.Box(file.numbers);
      kept.bbox = {box[0], box[1], box[2], box[3]};
      kept.area = box[4];
      // As the COCO entry's "area_mm2".
      if (ids.image.pixel_area_mm2 > 0) kept.area_mm2 = box[4] * ids.image.pixel_area_mm2;
      image.shapes.push_back(std::move(kept));
    }
    report_.gallery.push_back(std::move(image));
  }

  void Finish(const std::vector<std::string>&) override {}
  std::vector<std::string> Written() const override { return {}; }

 private:
  CocoDatasetReport& report_;
};

}  // namespace

std::unique_ptr<DatasetWriter> MakeGalleryWriter(const WriterSetup& setup) {
  return std::make_unique<GalleryWriter>(setup);
}

}  // namespace quorin::dataset
