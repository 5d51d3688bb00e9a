// The label mask writer: per image, masks/<split>/<path>.png holds the
// category id of each pixel (0: background), 8 bits deep when every id of
// the image is below 256, else 16; with instance masks also
// instances/<split>/<path>.png, 16 bits deep, holding the shape's number
// within its image (1, 2, ... in the order of its COCO annotations). Shapes
// are drawn in that order, a later one over an earlier one, by the pixel
// centre rule of label_raster.h. The workers draw the masks; at a file's
// turn its labels get their category ids. With NIfTI masks, each semantic
// mask is also masks/<split>/<path>.nii.gz: a NIfTI-1 volume of one slice
// (x across, y down, as the PNG's pixels), unsigned 8 or 16 bits. Its
// affine and pixdim hold the image's pixel spacing where the image check
// gave one (the entry's "pixel_spacing": the column spacing along x, the
// row spacing along y), else 1; 1 along z. The worker compresses the
// pixels; the header, which needs the spacing, is put before them at the
// file's turn.

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // Each pixel's label, as its place in FileContribution::labels plus one;
  // freed once the files are made.
  LabelRaster labels;
  // The files, made on the worker when the category ids are known there.
  std::string semantic_png;
  int semantic_bits = 8;
  core::DeflatedTail nifti_pixels;
  std::string instances_png;
  std::size_t not_drawn = 0;
  std::size_t Bytes() const override {
    return labels.pixels.size() * sizeof(std::uint16_t) + semantic_png.size() +
           nifti_pixels.deflated.size() + instances_png.size();
  }
};

template <typename Value>
void Put(std::string& bytes, std::size_t at, Value value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// A pixel's width (along x) and height (along y) in millimetres.
struct VoxelSize {
  float x = 1;
  float y = 1;
};

// The image's pixel spacing as NIfTI floats: none gives 1 by 1; null when
// the check gave one that a NIfTI header cannot hold.
std::optional<VoxelSize> VoxelSizeOf(const ImageVerdict& image) {
  const std::vector<double>* spacing = image.PixelSpacing();
  if (spacing == nullptr) return VoxelSize{};
  const auto fits = [](double mm) {
    return mm >= std::numeric_limits<float>::min() && mm <= std::numeric_limits<float>::max();
  };
  if (spacing->size() != 2 || !fits((*spacing)[0]) || !fits((*spacing)[1])) return std::nullopt;
  return VoxelSize{static_cast<float>((*spacing)[1]), static_cast<float>((*spacing)[0])};
}

// The NIfTI-1 header of a width x height label image: the 348 bytes of the
// header, then four saying that no extension follows; the pixels come next.
std::string NiftiHeader(std::size_t width, std::size_t height, int bits, VoxelSize voxel) {
  static_assert(sizeof(float) == 4, "NIfTI floats have four bytes");
  constexpr std::size_t kHeader = 348;
  constexpr std::size_t kData = kHeader + 4;
  std::string file(kData, '\0');
  Put<std::int32_t>(file, 0, kHeader);
  file[38] = 'r';
  const std::int16_t dims[8] = {
      3, static_cast<std::int16_t>(width), static_cast<std::int16_t>(height), 1, 1, 1, 1, 1};
  for (std::size_t i = 0; i < 8; ++i) Put(file, 40 + 2 * i, dims[i]);
  Put<std::int16_t>(file, 70, bits == 16 ? 512 : 2);  // uint16 or uint8
  Put<std::int16_t>(file, 72, static_cast<std::int16_t>(bits));
  const float pixdim[8] = {1, voxel.x, voxel.y, 1, 0, 0, 0, 0};
  for (std::size_t i = 0; i < 8; ++i) Put(file, 76 + 4 * i, pixdim[i]);
  Put<float>(file, 108, static_cast<float>(kData));  // vox_offset
  Put<float>(file, 112, 1.0f);                       // scl_slope
  file[123] = 2;                                     // millimetres
  Put<std::int16_t>(file, 254, 2);                   // sform: aligned to the image
  const float rows[3][4] = {{voxel.x, 0, 0, 0}, {0, voxel.y, 0, 0}, {0, 0, 1, 0}};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) Put(file, 280 + 16 * r + 4 * c, rows[r][c]);
  }
  std::memcpy(file.data() + 344, "n+1", 4);
  return file;
}

// The pixels of a NIfTI label image, little-endian.
std::string NiftiPixels(const LabelRaster& raster, int bits) {
  const std::size_t bytes_per_pixel = bits == 16 ? 2 : 1;
  std::string data(raster.pixels.size() * bytes_per_pixel, '\0');
  for (std::size_t i = 0; i < raster.pixels.size(); ++i) {
    const std::uint16_t pixel = raster.pixels[i];
    if (bits == 16) {
      data[2 * i] = static_cast<char>(pixel & 0xFFu);
      data[2 * i + 1] = static_cast<char>(pixel >> 8);
    } else {
      data[i] = static_cast<char>(pixel);
    }
  }
  return data;
}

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
      : setup_(setup), instances_(setup.outputs->instance_masks) {
    if (setup.options->pin_categories) {
      const std::vector<std::string>& names = setup.options->categories;
      for (std::size_t i = 0; i < names.size(); ++i) {
        known_ids_.emplace(names[i], static_cast<int>(i + 1));
      }
    }
  }

  bool ReadsShapes() const override { return false; }

  std::string ReasonAgainst(const FileContribution& file,
                            const ImageVerdict& image) const override {
    if (setup_.outputs->nifti_masks && !VoxelSizeOf(image)) {
      return "its image's pixel spacing is not a row and a column spacing that a NIfTI "
             "header's 32-bit numbers hold";
    }
    return DrawingReason(file);
  }

  // Why the file's masks cannot be drawn; empty when they can.
  std::string DrawingReason(const FileContribution& file) const {
    if (TooLarge(file)) {
      return "its image of " + std::to_string(file.width) + "x" + std::to_string(file.height) +
             " pixels cannot have a label mask (at least one pixel, at most " +
             std::to_string(kMostMaskPixels) + ")";
    }
    constexpr std::int64_t kMostNiftiSide = std::numeric_limits<std::int16_t>::max();
    if (setup_.outputs->nifti_masks &&
        (file.width > kMostNiftiSide || file.height > kMostNiftiSide)) {
      return "its image of " + std::to_string(file.width) + "x" + std::to_string(file.height) +
             " pixels is wider or taller than a NIfTI image may be (" +
             std::to_string(kMostNiftiSide) + ")";
    }
    if (instances_ && file.label_of_shape.size() > kMostShapeNumber) {
      return "it has more shapes than a 16-bit instance mask can number (" +
             std::to_string(kMostShapeNumber) + ")";
    }
    return "";
  }

  std::unique_ptr<PreparedPart> Prepare(const FileContribution& file) const override {
    if (!DrawingReason(file).empty()) return nullptr;
    auto part = std::make_unique<MaskPart>();
    part->labels = EmptyRaster(file);
    LabelRaster instances = instances_ ? EmptyRaster(file) : LabelRaster{};
    // Shapes past the budget are left out of the masks, and counted.
    const LabelRaster& raster = part->labels;
    std::size_t budget = kRasterAllowance + kPaintsPerPixel * raster.pixels.size();
    for (std::size_t i = 0; i < file.shapes.size(); ++i) {
      const ShapeContribution& shape = file.shapes[i];
      const double* outline = shape.Polygon(file.numbers);
      const std::size_t cost =
          RasterCost(Outline(outline, outline + shape.polygon_size), raster.width, raster.height);
      if (cost > budget) {
        ++part->not_drawn;
        continue;
      }
      budget -= cost;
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
    // A category keeps its id once it has one: when every label of the file
    // has one already (always with pinned categories, and after the first
    // files with a label list in each), the files are made here, on the
    // worker; otherwise at the file's turn. The bytes are the same.
    std::vector<int> label_ids;
    {
      std::lock_guard<std::mutex> lock(known_mutex_);
      for (const std::string& label : file.labels) {
        const auto known = known_ids_.find(label);
        if (known == known_ids_.end()) break;
        label_ids.push_back(known->second);
      }
    }
    if (label_ids.size() == file.labels.size()) MakeSemanticFiles(*part, label_ids);
    return part;
  }

  void Add(const FileContribution& file, const FileIds& ids, PreparedPart* prepared) override {
    auto& part = *static_cast<MaskPart*>(prepared);
    if (!part.labels.pixels.empty()) MakeSemanticFiles(part, ids.label_ids);
    {
      std::lock_guard<std::mutex> lock(known_mutex_);
      for (std::size_t slot = 0; slot < file.labels.size(); ++slot) {
        known_ids_.emplace(file.labels[slot], ids.label_ids[slot]);
      }
    }
    const std::string name = TreePathWithExtension(file.tree_name, ".png");
    WriteTreeFile(TreeFilePath(setup_, "masks", file.split, name), part.semantic_png,
                  setup_.inputs);
    if (setup_.outputs->nifti_masks) {
      // ReasonAgainst let only a spacing that a NIfTI header holds through.
      const std::string header =
          NiftiHeader(static_cast<std::size_t>(file.width), static_cast<std::size_t>(file.height),
                      part.semantic_bits, VoxelSizeOf(ids.image).value_or(VoxelSize{}));
      WriteTreeFile(TreeFilePath(setup_, "masks", file.split,
                                 TreePathWithExtension(file.tree_name, ".nii.gz")),
                    core::GzippedWithHead(header, part.nifti_pixels), setup_.inputs);
    }
    if (instances_) {
      WriteTreeFile(TreeFilePath(setup_, "instances", file.split, name), part.instances_png,
                    setup_.inputs);
    }
    not_drawn_ += part.not_drawn;
  }

  void Finish(const std::vector<std::string>&) override {}

  // The semantic mask's files, its labels turned into their category ids.
  void MakeSemanticFiles(MaskPart& part, const std::vector<int>& label_ids) const {
    std::vector<std::uint16_t> category_of_slot(label_ids.size() + 1, 0);
    int deepest = 0;
    for (std::size_t slot = 0; slot < label_ids.size(); ++slot) {
      if (label_ids[slot] > static_cast<int>(kMostShapeNumber)) {
        throw std::runtime_error("a label mask holds at most 65535 categories");
      }
      category_of_slot[slot + 1] = static_cast<std::uint16_t>(label_ids[slot]);
      deepest = std::max(deepest, label_ids[slot]);
    }
    LabelRaster& raster = part.labels;
    for (std::uint16_t& pixel : raster.pixels) pixel = category_of_slot[pixel];
    const int bits = deepest < 256 ? 8 : 16;
    part.semantic_png = core::GreyPng(raster.pixels, raster.width, raster.height, bits);
    part.semantic_bits = bits;
    if (setup_.outputs->nifti_masks)
      part.nifti_pixels = core::DeflatedTailOf(NiftiPixels(raster, bits));
    std::vector<std::uint16_t>().swap(raster.pixels);
  }

  std::vector<std::string> Written() const override {
    std::vector<std::string> written{JoinedPath(setup_.outputs->folder, "masks")};
    if (instances_) written.push_back(JoinedPath(setup_.outputs->folder, "instances"));
    return written;
  }

  std::size_t NotWritten() const override { return not_drawn_; }

 private:
  const WriterSetup& setup_;
  bool instances_;
  // The category ids known so far, which the workers read.
  mutable std::mutex known_mutex_;
  std::map<std::string, int> known_ids_;
  std::size_t not_drawn_ = 0;
};

}  // namespace

std::unique_ptr<DatasetWriter> MakeMaskWriter(const WriterSetup& setup) {
  return std::make_unique<MaskWriter>(setup);
}

}  // namespace quorin::dataset
