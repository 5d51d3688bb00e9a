// The label mask writer: per image, masks/<split>/<path>.png holds the
// category id of each pixel (0: background), 8 bits deep when every id of
// the image is below 256, else 16; with instance masks also
// instances/<split>/<path>.png, 16 bits deep, holding the shape's number
// within its image (1, 2, ... in the order of its COCO annotations). Shapes
// are drawn in that order, a later one over an earlier one, by the pixel
// centre rule of label_raster.h. The workers draw the masks; at a file's
// turn its labels get their category ids.

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/png_encoding.h"
#include "dataset/dataset_writer.h"
#include "dataset/label_raster.h"
#include "dataset/output_formats.h"

namespace quorin::dataset {
namespace {

// Masks are drawn on the workers, one or two images each at a time: 64
// mebipixels (8192 x 8192) is 128 MiB a mask.
constexpr std::size_t kMostMaskPixels = std::size_t{1} << 26;
constexpr std::size_t kMostShapeNumber = std::numeric_limits<std::uint16_t>::max();

struct MaskPart : PreparedPart {
  // Each pixel's label, as its place in FileContribution::labels plus one.
  LabelRaster labels;
  std::string instances_png;
  std::size_t not_drawn = 0;
  std::size_t Bytes() const override {
    return labels.pixels.size() * sizeof(std::uint16_t) + instances_png.size();
  }
};

bool TooLarge(const FileContribution& file) {
  const auto width = static_cast<std::uint64_t>(file.width);
  const auto height = static_cast<std::uint64_t>(file.height);
  return width == 0 || height == 0 || width > kMostMaskPixels || height > kMostMaskPixels ||
         width * height > kMostMaskPixels;
}

LabelRaster EmptyRaster(const FileContribution& file) {
  LabelRaster raster;
  raster.width = static_cast<std::size_t>(file.width);
  raster.height = static_cast<std::size_t>(file.height);
  raster.pixels.assign(raster.width * raster.height, 0);
  return raster;
}

class MaskWriter : public DatasetWriter {
 public:
  explicit MaskWriter(const WriterSetup& setup)
      : setup_(setup), instances_(setup.outputs->instance_masks) {}

  bool ReadsShapes() const override { return false; }

  std::string ReasonAgainst(const FileContribution& file) const override {
    if (TooLarge(file)) {
      return "its image of " + std::to_string(file.width) + "x" + std::to_string(file.height) +
             " pixels cannot have a label mask (at least one pixel, at most " +
             std::to_string(kMostMaskPixels) + ")";
    }
    if (instances_ && file.label_of_shape.size() > kMostShapeNumber) {
      return "it has more shapes than a 16-bit instance mask can number (" +
             std::to_string(kMostShapeNumber) + ")";
    }
    return "";
  }

  std::unique_ptr<PreparedPart> Prepare(const FileContribution& file) const override {
    if (!ReasonAgainst(file).empty()) return nullptr;
    auto part = std::make_unique<MaskPart>();
    part->labels = EmptyRaster(file);
    LabelRaster instances = instances_ ? EmptyRaster(file) : LabelRaster{};
    for (std::size_t i = 0; i < file.shapes.size(); ++i) {
      const ShapeContribution& shape = file.shapes[i];
      const double* outline = shape.Polygon(file.numbers);
      const Outline points(outline, outline + shape.polygon_size);
      if (RasterCrossings(points, part->labels.height) > kMostRasterCrossings) {
        ++part->not_drawn;
        continue;
      }
      // Fewer labels than shapes, and the shapes are numbered within 16 bits.
      const auto label =
          static_cast<std::uint16_t>(std::min(file.label_of_shape[i] + 1, kMostShapeNumber));
      DrawOutline(part->labels, outline, shape.polygon_size, label);
      if (instances_) {
        DrawOutline(instances, outline, shape.polygon_size, static_cast<std::uint16_t>(i + 1));
      }
    }
    if (instances_) {
      part->instances_png = core::GreyPng(instances.pixels, instances.width, instances.height, 16);
    }
    return part;
  }

  void Add(const FileContribution& file, const FileIds& ids, PreparedPart* prepared) override {
    auto& part = *static_cast<MaskPart*>(prepared);
    std::vector<std::uint16_t> category_of_slot(ids.label_ids.size() + 1, 0);
    int deepest = 0;
    for (std::size_t slot = 0; slot < ids.label_ids.size(); ++slot) {
      if (ids.label_ids[slot] > static_cast<int>(kMostShapeNumber)) {
        throw std::runtime_error("a label mask holds at most 65535 categories");
      }
      category_of_slot[slot + 1] = static_cast<std::uint16_t>(ids.label_ids[slot]);
      deepest = std::max(deepest, ids.label_ids[slot]);
    }
    for (std::uint16_t& pixel : part.labels.pixels) pixel = category_of_slot[pixel];
    const std::string name = TreePathWithExtension(file.tree_name, ".png");
    WriteTreeFile(TreeFilePath(setup_, "masks", file.split, name),
                  core::GreyPng(part.labels.pixels, part.labels.width, part.labels.height,
                                deepest < 256 ? 8 : 16),
                  setup_.inputs);
    if (instances_) {
      WriteTreeFile(TreeFilePath(setup_, "instances", file.split, name), part.instances_png,
                    setup_.inputs);
    }
    not_drawn_ += part.not_drawn;
  }

  void Finish(const std::vector<std::string>&) override {}

  std::vector<std::string> Written() const override {
    std::vector<std::string> written{JoinedPath(setup_.outputs->folder, "masks")};
    if (instances_) written.push_back(JoinedPath(setup_.outputs->folder, "instances"));
    return written;
  }

  std::size_t NotWritten() const override { return not_drawn_; }

 private:
  const WriterSetup& setup_;
  bool instances_;
  std::size_t not_drawn_ = 0;
};

}  // namespace

std::unique_ptr<DatasetWriter> MakeMaskWriter(const WriterSetup& setup) {
  return std::make_unique<MaskWriter>(setup);
}

}  // namespace quorin::dataset
