// The YOLO writer: the layout that YOLO trainers read. Per split,
// images/<split>/<path> (a link to the image, made by the caller) and
// labels/<split>/<path>.txt, one line per shape: "class cx cy w h" for
// detect, "class x y x y ..." for segment, every coordinate a fraction of
// the image's width or height and class ids from 0 in category order; and
// data.yaml with the folder, the splits and the class names.

#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "dataset/dataset_writer.h"
#include "dataset/output_formats.h"

namespace quorin::dataset {
namespace {

using quorin::core::AppendInteger;
using quorin::core::AppendNumber;

// A quoted YAML scalar: JSON's double-quoted strings are YAML's too.
std::string YamlString(const std::string& text) {
  core::JsonTextWriter out(-1, text.size() + 2);
  out.String(text);
  return out.Finish();
}

// The extension of the last path component, with its dot; empty for none.
std::string ExtensionOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  return dot == std::string::npos || dot <= base ? std::string() : path.substr(dot);
}

std::string AbsolutePath(const std::string& folder) {
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) return folder;
  return resolved;
}

class YoloWriter : public DatasetWriter {
 public:
  explicit YoloWriter(const WriterSetup& setup)
      : setup_(setup), segment_(setup.outputs->yolo_task == "segment") {
    if (!segment_ && setup.outputs->yolo_task != "detect") {
      throw std::invalid_argument("the YOLO task \"" + setup.outputs->yolo_task +
                                  "\" is neither detect nor segment");
    }
    for (const std::string& split : setup.outputs->split_names) {
      if (split == "path" || split == "names" || split == "nc") {
        throw std::invalid_argument("a split named \"" + split + "\" would be a key of data.yaml");
      }
    }
  }

  bool ReadsShapes() const override { return true; }

  std::string ReasonAgainst(const FileContribution& file, const ImageVerdict&) const override {
    if (file.width > 0 && file.height > 0) return "";
    return "its image has no pixels (" + std::to_string(file.width) + "x" +
           std::to_string(file.height) + "), so YOLO coordinates cannot be fractions of it";
  }

  void Add(const FileContribution& file, const FileIds& ids, PreparedPart*) override {
    const auto width = static_cast<double>(file.width);
    const auto height = static_cast<double>(file.height);
    text_.clear();
    for (std::size_t i = 0; i < file.shapes.size(); ++i) {
      const ShapeContribution& shape = file.shapes[i];
      AppendInteger(text_, ids.label_ids[file.label_of_shape[i]] - 1);
      if (segment_) {
        const double* point = shape.Polygon(file.numbers);
        for (std::size_t k = 0; k + 1 < shape.polygon_size; k += 2) {
          AppendCoordinate(point[k] / width);
          AppendCoordinate(point[k + 1] / height);
        }
      } else {
        const double* box = shape.Box(file.numbers);
        AppendCoordinate((box[0] + box[2] / 2) / width);
        AppendCoordinate((box[1] + box[3] / 2) / height);
        AppendCoordinate(box[2] / width);
        AppendCoordinate(box[3] / height);
      }
      text_ += '\n';
    }
    const std::string& tree_name = file.tree_name;
    WriteTreeFile(
        TreeFilePath(setup_, "labels", file.split, TreePathWithExtension(tree_name, ".txt")), text_,
        setup_.inputs);
    // A converted image (a DICOM file as PNG) is what trainers open: the
    // tree links it, under its own extension.
    const std::string& converted = ids.image.file_name;
    if (converted.empty()) {
      links_.emplace_back(file.image_path, TreeFilePath(setup_, "images", file.split, tree_name));
    } else {
      links_.emplace_back(
          JoinedPath(setup_.outputs->image_root, converted),
          TreeFilePath(setup_, "images", file.split,
                       TreePathWithExtension(tree_name, ExtensionOf(converted).c_str())));
    }
  }

  void Finish(const std::vector<std::string>& categories) override {
    const DatasetOutputs& outputs = *setup_.outputs;
    std::string yaml = "path: " + YamlString(AbsolutePath(outputs.folder)) + "\n";
    for (const std::string& split : outputs.split_names) {
      yaml += YamlString(split) + ": " + YamlString("images/" + split) + "\n";
    }
    yaml += "nc: ";
    AppendInteger(yaml, static_cast<std::int64_t>(categories.size()));
    yaml += "\nnames:\n";
    for (std::size_t i = 0; i < categories.size(); ++i) {
      yaml += "  ";
      AppendInteger(yaml, static_cast<std::int64_t>(i));
      yaml += ": " + YamlString(categories[i]) + "\n";
    }
    data_yaml_ = JoinedPath(outputs.folder, "data.yaml");
    WriteTreeFile(data_yaml_, yaml, setup_.inputs);
  }

  std::vector<std::string> Written() const override {
    std::vector<std::string> written;
    for (const char* tree : {"images", "labels"}) {
      written.push_back(JoinedPath(setup_.outputs->folder, tree));
    }
    written.push_back(data_yaml_);
    return written;
  }

  std::vector<std::pair<std::string, std::string>> ImageLinks() const override { return links_; }

 private:
  void AppendCoordinate(double value) {
    text_ += ' ';
    AppendNumber(text_, value);
  }

  const WriterSetup& setup_;
  bool segment_;
  std::string text_;
  std::string data_yaml_;
  std::vector<std::pair<std::string, std::string>> links_;
};

}  // namespace

std::unique_ptr<DatasetWriter> MakeYoloWriter(const WriterSetup& setup) {
  return std::make_unique<YoloWriter>(setup);
}

}  // namespace quorin::dataset
