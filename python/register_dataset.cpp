// The data set builder behind the quorin_dataset package.

#include <Python.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/file_replacement.h"
#include "core/memory_release.h"
#include "dataset/coco_dataset.h"
#include "dataset/dataset_writer.h"
#include "dataset/polygon_geometry.h"
#include "python/interpreter_lock.h"
#include "python/path_argument.h"
#include "python/python_text.h"
#include "python/registration.h"

namespace py = pybind11;

namespace {

using quorin::python::PathBytes;
using quorin::python::PathReasonList;
using quorin::python::PathText;
using quorin::python::ReasonText;

py::list PathList(const std::vector<std::string>& paths) {
  py::list list(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) list[i] = PathText(paths[i]);
  return list;
}

// Count per name, of a CategoryCounts or a map.
template <typename Counts>
py::dict CountsDict(const Counts& counts) {
  py::dict result;
  for (const auto& [name, count] : counts) result[ReasonText(name)] = count;
  return result;
}

py::list NumberList(const double* begin, const double* end) {
  py::list numbers(static_cast<std::size_t>(end - begin));
  for (std::size_t i = 0; begin + i < end; ++i) numbers[i] = py::float_(begin[i]);
  return numbers;
}

// Per image (split, id, file_name, annotation_file, width, height, shapes,
// pixel spacing or None), per shape (category id, kind, index, description,
// polygon, bbox, area, area in mm² or None).
py::list GalleryList(const std::vector<GalleryImage>& gallery) {
  py::list images(gallery.size());
  for (std::size_t i = 0; i < gallery.size(); ++i) {
    const GalleryImage& image = gallery[i];
    py::list shapes(image.shapes.size());
    for (std::size_t k = 0; k < image.shapes.size(); ++k) {
      const GalleryShape& shape = image.shapes[k];
      shapes[k] = py::make_tuple(
          shape.category_id, ReasonText(shape.kind), ReasonText(shape.index),
          ReasonText(shape.description),
          NumberList(shape.polygon.data(), shape.polygon.data() + shape.polygon.size()),
          NumberList(shape.bbox.data(), shape.bbox.data() + shape.bbox.size()), shape.area,
          shape.area_mm2 > 0 ? py::object(py::float_(shape.area_mm2)) : py::object(py::none()));
    }
    images[i] = py::make_tuple(
        image.split, image.id, ReasonText(image.file_name), ReasonText(image.annotation_file),
        image.width, image.height, shapes,
        image.pixel_spacing.empty()
            ? py::object(py::none())
            : py::object(NumberList(image.pixel_spacing.data(),
                                    image.pixel_spacing.data() + image.pixel_spacing.size())));
  }
  return images;
}

// Each skipped file as quorin_dataset's SkippedFile: (path, reason) with
// the line and column of a file that is not well-formed XML.
py::list SkippedList(const std::vector<SkippedFile>& skipped) {
  const py::object entry = py::module_::import("quorin_dataset.messages").attr("SkippedFile");
  py::list list(skipped.size());
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    list[i] = entry(PathText(skipped[i].path), ReasonText(skipped[i].reason), skipped[i].line,
                    skipped[i].column);
  }
  return list;
}

py::dict ReportDict(const CocoDatasetReport& report, bool gallery) {
  py::list splits;
  for (const SplitCounts& split : report.splits) {
    splits.append(py::make_tuple(split.images, split.annotations, CountsDict(split.per_category)));
  }
  py::dict result;
  result["files"] = report.files;
  result["images"] = report.images;
  result["annotations"] = report.annotations;
  result["categories"] = report.categories;
  result["skipped"] = SkippedList(report.skipped);
  result["left_out"] = report.left_out;
  result["workers"] = report.workers;
  result["warnings"] = PathReasonList(report.warnings, &DatasetWarning::message);
  result["dropped"] = CountsDict(report.dropped);
  result["per_category"] = CountsDict(report.per_category);
  py::dict colors;
  for (const auto& [category, color] : report.category_colors) {
    colors[ReasonText(category)] = ReasonText(color);
  }
  result["category_colors"] = colors;
  result["splits"] = splits;
  result["written"] = PathList(report.written);
  py::list links(report.image_links.size());
  for (std::size_t i = 0; i < report.image_links.size(); ++i) {
    links[i] = py::make_tuple(PathText(report.image_links[i].first),
                              PathText(report.image_links[i].second));
  }
  result["image_links"] = links;
  result["not_written"] = CountsDict(report.not_written);
  if (gallery) result["gallery"] = GalleryList(report.gallery);
  return result;
}

// Lets another thread stop a build: the interpreter's exit stops the builds
// still running in daemon threads, so that none is cut off halfway.
class Cancellation {
 public:
  void Cancel() { cancelled_.store(true); }
  bool Cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

// Runs on the thread that called build, with the interpreter lock released.
// It takes the lock only where there is something to do under it: the Python
// callback, and on the main thread a look for Ctrl-C (signals reach no other
// thread).
std::function<void(std::size_t, std::size_t)> ProgressUnderLock(py::object callback) {
  const auto main_thread = py::module_::import("threading").attr("main_thread")().attr("ident");
  const bool on_main_thread = main_thread.cast<unsigned long>() == PyThread_get_thread_ident();
  if (callback.is_none() && !on_main_thread) return nullptr;
  auto shared = std::make_shared<py::object>(std::move(callback));
  return [shared, on_main_thread](std::size_t done, std::size_t total) {
    py::gil_scoped_acquire lock;
    if (on_main_thread && PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (!shared->is_none()) (*shared)(done, total);
  };
}

// A member value from Python: str, int, float or a sequence of numbers.
ImageValue ImageValueOf(const py::handle& value) {
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  if (py::isinstance<py::bool_>(value)) throw py::type_error("an image member is not a bool");
  if (py::isinstance<py::int_>(value)) return value.cast<std::int64_t>();
  if (py::isinstance<py::float_>(value)) return value.cast<double>();
  return value.cast<std::vector<double>>();
}

// What the Python check returned: the reason alone (bytes), or (reason,
// converted file name, [(key, value)...], pixel area in mm^2).
ImageVerdict ImageVerdictOf(const py::object& result) {
  if (py::isinstance<py::bytes>(result)) return ImageVerdict(result.cast<std::string>());
  const auto parts = result.cast<py::tuple>();
  if (parts.size() != 4) throw py::value_error("an image check returns bytes or four values");
  ImageVerdict verdict(parts[0].cast<std::string>());
  verdict.file_name = parts[1].cast<std::string>();
  for (const py::handle member : parts[2].cast<py::list>()) {
    const auto pair = member.cast<py::tuple>();
    if (pair.size() != 2) throw py::value_error("an image member is a (key, value) pair");
    verdict.members.push_back(ImageMember{pair[0].cast<std::string>(), ImageValueOf(pair[1])});
  }
  verdict.pixel_area_mm2 = parts[3].cast<double>();
  return verdict;
}

// Runs on the thread that called build, with the interpreter lock released:
// it takes the lock for the Python callback. The image's path goes as bytes.
ImageCheck ImageCheckUnderLock(py::object callback) {
  if (callback.is_none()) return nullptr;
  auto shared = std::make_shared<py::object>(std::move(callback));
  return [shared](const std::string& image, std::int64_t width, std::int64_t height) {
    py::gil_scoped_acquire lock;
    return ImageVerdictOf((*shared)(py::bytes(image), width, height));
  };
}

// A check that has a finish method (it converts images while the build goes
// on) is finished once every file is taken, before the outputs are written.
std::function<void()> ImagesFinishedUnderLock(const py::object& callback) {
  if (callback.is_none() || !py::hasattr(callback, "finish")) return nullptr;
  auto finish = std::make_shared<py::object>(callback.attr("finish"));
  return [finish] {
    py::gil_scoped_acquire lock;
    (*finish)();
  };
}

// (image folder, image prefix, tree prefix): what the files of one folder
// share of their placements.
using FolderPlacement = std::tuple<quorin::python::PathArgument, quorin::python::PathArgument,
                                   quorin::python::PathArgument>;

// The placements that quorin_dataset.placement decided, as columns: per
// folder what its files share, per file the rest. Converted, never changed.
struct PlacementColumns {
  std::vector<FolderPlacement> folders;
  std::vector<std::size_t> file_folders;
  std::vector<quorin::python::PathArgument> annotation_files;
  // Both empty without splits.
  std::vector<std::size_t> file_splits;
  std::vector<quorin::python::PathArgument> file_groups;
};

std::vector<FilePlacement> Placements(const PlacementColumns& columns, std::size_t files) {
  if (columns.file_folders.size() != files || columns.annotation_files.size() != files ||
      (!columns.file_splits.empty() && columns.file_splits.size() != files) ||
      (!columns.file_groups.empty() && columns.file_groups.size() != files)) {
    throw py::value_error(
        "there must be one folder and annotation file, and no or one split and group, per file");
  }
  std::vector<FilePlacement> placements;
  placements.reserve(files);
  for (std::size_t i = 0; i < files; ++i) {
    const std::size_t folder = columns.file_folders[i];
    if (folder >= columns.folders.size()) throw py::index_error("a file's folder is not given");
    const auto& [image_folder, image_prefix, tree_prefix] = columns.folders[folder];
    placements.push_back(
        FilePlacement{image_folder.bytes, image_prefix.bytes, columns.annotation_files[i].bytes,
                      columns.file_splits.empty() ? 0 : columns.file_splits[i],
                      columns.file_groups.empty() ? std::string() : columns.file_groups[i].bytes,
                      tree_prefix.bytes});
  }
  return placements;
}

// Everything a build takes but its files, made once in Python and handed
// across as one object.
struct BuildRequest {
  DatasetOutputs outputs;
  CocoDatasetOptions options;
  PlacementColumns placements;
  py::object progress = py::none();
  py::object check_image = py::none();
  std::shared_ptr<Cancellation> cancellation;
};

std::shared_ptr<BuildRequest> MakeBuildRequest(
    const std::vector<quorin::python::PathArgument>& outputs,
    const std::vector<std::string>& formats, const quorin::python::PathArgument& folder,
    const std::vector<std::string>& split_names, const quorin::python::PathArgument& image_root,
    const std::string& yolo_task, bool instance_masks, bool nifti_masks, bool gallery,
    unsigned workers, std::optional<std::vector<std::string>> categories, bool skip_bad, int indent,
    const std::string& date_created, const std::map<std::string, std::string>& label_map,
    bool ignore_unknown, bool clip, std::vector<FolderPlacement> folders,
    std::vector<std::size_t> file_folders,
    std::vector<quorin::python::PathArgument> annotation_files,
    std::vector<std::size_t> file_splits, std::vector<quorin::python::PathArgument> file_groups,
    py::object progress, py::object check_image, std::size_t memory_budget,
    std::shared_ptr<Cancellation> cancellation) {
  auto request = std::make_shared<BuildRequest>();
  request->outputs.formats = formats;
  request->outputs.coco_paths = PathBytes(outputs);
  request->outputs.folder = folder.bytes;
  request->outputs.split_names = split_names;
  request->outputs.yolo_task = yolo_task;
  request->outputs.image_root = image_root.bytes;
  request->outputs.instance_masks = instance_masks;
  request->outputs.nifti_masks = nifti_masks;
  request->outputs.gallery = gallery;
  CocoDatasetOptions& options = request->options;
  options.workers = workers;
  options.memory_budget = memory_budget;
  options.pin_categories = categories.has_value();
  if (categories) options.categories = std::move(*categories);
  options.skip_bad = skip_bad;
  options.indent = indent;
  options.date_created = date_created;
  options.label_map = label_map;
  options.ignore_unknown = ignore_unknown;
  options.clip = clip;
  request->placements =
      PlacementColumns{std::move(folders), std::move(file_folders), std::move(annotation_files),
                       std::move(file_splits), std::move(file_groups)};
  request->progress = std::move(progress);
  request->check_image = std::move(check_image);
  request->cancellation = std::move(cancellation);
  return request;
}

py::dict Build(const std::vector<quorin::python::PathArgument>& files,
               const BuildRequest& request) {
  const bool coco = std::find(request.outputs.formats.begin(), request.outputs.formats.end(),
                              "coco") != request.outputs.formats.end();
  if (coco && request.outputs.coco_paths.empty()) throw py::value_error("no output is given");
  CocoDatasetOptions options = request.options;
  options.progress = ProgressUnderLock(request.progress);
  options.images_finished = ImagesFinishedUnderLock(request.check_image);
  options.check_image = ImageCheckUnderLock(request.check_image);
  if (const auto cancellation = request.cancellation) {
    options.cancelled = [cancellation] { return cancellation->Cancelled(); };
  }
  // The callbacks' objects are released under the lock, by this frame, also
  // when the build fails.
  struct ReleaseCallbacks {
    CocoDatasetOptions& options;
    ~ReleaseCallbacks() {
      options.progress = nullptr;
      options.check_image = nullptr;
      options.images_finished = nullptr;
    }
  } release{options};

  const std::vector<std::string> paths = PathBytes(files);
  options.placements = Placements(request.placements, paths.size());
  // An output built again replaces the previous one, whose pages are given
  // back while the report becomes Python objects.
  quorin::files::ReplacedFilesFreedAside freed_aside;
  CocoDatasetReport report = quorin::python::WithoutInterpreterLock([&] {
    quorin::core::GiveDroppedResultsBack();
    return WriteDataset(paths, request.outputs, options);
  });
  py::dict result = ReportDict(report, request.outputs.gallery);
  return quorin::python::HeldWithoutInterpreterLock(std::move(result), [&] {
    report = CocoDatasetReport{};
    freed_aside.Finish();
  });
}

// The files of the inputs grouped by the folder they are in, the folders in
// the order of their first file. A folder is the part of a file's path before
// its last '/'. The files of a folder named as input are grouped apart from
// those of any other input, for each file's input folder is the one named;
// files named as input are grouped across inputs.
struct FileFolders {
  // Per folder, (its first file, the input that named that file).
  std::vector<std::pair<std::size_t, std::size_t>> folders;
  // Per file, an index of `folders`.
  std::vector<std::size_t> file_folders;
};

using FolderIndex = std::unordered_map<std::string_view, std::size_t>;

void AddToItsFolder(const AnnotationFiles& listing, std::size_t file, std::size_t input,
                    FolderIndex& known, FileFolders& grouped) {
  const std::string& path = listing.files[file];
  const std::size_t slash = path.rfind('/');
  const std::string_view folder(path.data(), slash == std::string::npos ? 0 : slash);
  const auto [found, added] = known.try_emplace(folder, grouped.folders.size());
  if (added) grouped.folders.emplace_back(file, input);
  grouped.file_folders.push_back(found->second);
}

FileFolders FoldersOf(const AnnotationFiles& listing) {
  FileFolders grouped;
  grouped.file_folders.reserve(listing.files.size());
  FolderIndex named_files_folders;
  std::size_t file = 0;
  for (std::size_t input = 0; input < listing.origins.size(); ++input) {
    const AnnotationFiles::Origin& origin = listing.origins[input];
    FolderIndex walked_folders;
    FolderIndex& known = origin.folder ? walked_folders : named_files_folders;
    for (const std::size_t end = file + origin.files; file < end; ++file) {
      AddToItsFolder(listing, file, input, known, grouped);
    }
  }
  return grouped;
}

// (files, unreadable folders as (path, reason), per input (is a folder,
// files it gave), per folder of files (first file, input), per file its
// folder).
py::tuple ListFiles(const std::vector<quorin::python::PathArgument>& inputs) {
  const std::vector<std::string> paths = PathBytes(inputs);
  // A folder walk makes a system call per entry; without the lock, a busy
  // Python thread does not stretch each of them.
  const auto [listing, grouped] = quorin::python::WithoutInterpreterLock([&] {
    AnnotationFiles found = FindAnnotationFiles(paths);
    FileFolders folders = FoldersOf(found);
    return std::make_pair(std::move(found), std::move(folders));
  });
  py::list origins(listing.origins.size());
  for (std::size_t i = 0; i < listing.origins.size(); ++i) {
    origins[i] = py::make_tuple(listing.origins[i].folder, listing.origins[i].files);
  }
  return py::make_tuple(PathList(listing.files), SkippedList(listing.unreadable), origins,
                        grouped.folders, grouped.file_folders);
}

py::str BaseName(const std::string& file_name) { return ReasonText(ImageBaseName(file_name)); }

// DatasetError(path, reason, line=0, column=0): a RuntimeError whose text is
// "path: reason", or "path:line:column: reason" for a file that is not
// well-formed XML, as every message about a file is worded.
void InitialiseDatasetError(py::object self, py::object path, py::object reason, py::object line,
                            py::object column) {
  const py::object message = py::module_::import("quorin_dataset.messages")
                                 .attr("load_failure_message")(path, reason, line, column);
  py::reinterpret_borrow<py::object>(PyExc_RuntimeError).attr("__init__")(self, message);
  self.attr("path") = path;
  self.attr("reason") = reason;
  self.attr("line") = line;
  self.attr("column") = column;
}

// Made again from its path, reason and place, so that it pickles (to another
// process, for one).
py::tuple ReduceDatasetError(py::object self) {
  return py::make_tuple(self.attr("__class__"),
                        py::make_tuple(self.attr("path"), self.attr("reason"), self.attr("line"),
                                       self.attr("column")));
}

}  // namespace

void RegisterDatasetFunctions(py::module_& module) {
  // The type lives as long as the process: register_exception keeps it.
  // Both the package's common base and RuntimeError, as it always was.
  const py::tuple bases =
      py::make_tuple(py::module_::import("quorin_dataset.errors").attr("QuorinError"),
                     py::reinterpret_borrow<py::object>(PyExc_RuntimeError));
  static const py::exception<CocoDatasetInputError>& dataset_error =
      py::register_exception<CocoDatasetInputError>(module, "DatasetError", bases);
  dataset_error.attr("__doc__") =
      "A file that cannot go into the data set, or inputs that name no file.";
  dataset_error.attr("__module__") = "quorin_dataset";
  dataset_error.attr("__init__") =
      py::cpp_function(&InitialiseDatasetError, py::is_method(dataset_error), py::arg("path"),
                       py::arg("reason"), py::arg("line") = 0, py::arg("column") = 0);
  dataset_error.attr("__reduce__") =
      py::cpp_function(&ReduceDatasetError, py::is_method(dataset_error));
  // Registered after register_exception's own, so it is the one that runs:
  // the exception carries the file and the reason apart.
  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) std::rethrow_exception(raised);
    } catch (const CocoDatasetInputError& error) {
      const py::object instance = py::reinterpret_borrow<py::object>(dataset_error)(
          PathText(error.path()), ReasonText(error.reason()), error.line(), error.column());
      PyErr_SetObject(dataset_error.ptr(), instance.ptr());
    }
  });

  py::class_<Cancellation, std::shared_ptr<Cancellation>>(module, "Cancellation",
                                                          "Stops a build from another thread.")
      .def(py::init<>())
      .def("cancel", &Cancellation::Cancel, "Stop the build between two files.")
      .def_property_readonly("cancelled", &Cancellation::Cancelled);
  py::class_<BuildRequest, std::shared_ptr<BuildRequest>>(module, "BuildOptions",
                                                          "Everything a build takes but its files.")
      .def(py::init(&MakeBuildRequest), py::kw_only(), py::arg("outputs"), py::arg("formats"),
           py::arg("folder"), py::arg("split_names"), py::arg("image_root"), py::arg("yolo_task"),
           py::arg("instance_masks"), py::arg("nifti_masks"), py::arg("gallery"),
           py::arg("workers"), py::arg("categories"), py::arg("skip_bad"), py::arg("indent"),
           py::arg("date_created"), py::arg("label_map"), py::arg("ignore_unknown"),
           py::arg("clip"), py::arg("folders"), py::arg("file_folders"),
           py::arg("annotation_files"), py::arg("file_splits"), py::arg("file_groups"),
           py::arg("progress"), py::arg("check_image"), py::arg("memory_budget"),
           py::arg("cancellation"));
  module.def("build", &Build, py::arg("files"), py::arg("options"),
             "Build the data set of the files in every format the options name and write "
             "it; returns the report. Raises DatasetError for the first bad file.");
  module.def(
      "output_formats",
      [] {
        std::vector<std::string> names;
        for (const auto& format : quorin::dataset::OutputFormats()) names.emplace_back(format.name);
        return names;
      },
      "The names of the output formats, in the order their writers take each file.");
  module.def(
      "rectangle_outline",
      [](double x0, double y0, double x2, double y2) {
        return quorin::dataset::RectangleOutline(x0, y0, x2, y2);
      },
      py::arg("x0"), py::arg("y0"), py::arg("x2"), py::arg("y2"),
      "The data set's outline of the rectangle that the first and third corner span, "
      "as x, y, x, y, ...");
  module.def(
      "circle_outline",
      [](double centre_x, double centre_y, double rim_x, double rim_y) {
        const double dx = rim_x - centre_x;
        const double dy = rim_y - centre_y;
        return quorin::dataset::CircleOutline(centre_x, centre_y, std::hypot(dx, dy),
                                              std::atan2(dy, dx));
      },
      py::arg("centre_x"), py::arg("centre_y"), py::arg("rim_x"), py::arg("rim_y"),
      "The data set's outline of the circle about the centre through the rim point, "
      "as x, y, x, y, ...");
  module.def("image_base_name", &BaseName, py::arg("file_name"),
             "The last path component of a FileName text, with either separator; empty "
             "when that is empty, '.' or '..'.");
  module.def("list_files", &ListFiles, py::arg("inputs"),
             "The annotation files that the inputs name, the subfolders that could not be "
             "read, per input whether it is a folder and how many of the files it gave, per "
             "folder of files its first file and that file's input, and per file its folder. "
             "Raises DatasetError for an input that names none.");
}
