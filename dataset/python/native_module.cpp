#include <Python.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "dataset/coco_dataset.h"

namespace py = pybind11;

namespace {

py::dict ReportDict(const CocoDatasetReport& report) {
  py::list skipped;
  for (const SkippedFile& file : report.skipped) skipped.append(py::make_tuple(file.path, file.reason));
  py::dict result;
  result["files"] = report.files;
  result["images"] = report.images;
  result["annotations"] = report.annotations;
  result["categories"] = report.categories;
  result["skipped"] = skipped;
  result["left_out"] = report.left_out;
  return result;
}

// Runs on the thread that called build, with the interpreter lock released:
// it takes the lock only to look for Ctrl-C and to call the Python callback.
std::function<void(std::size_t, std::size_t)> ProgressUnderLock(py::object callback) {
  auto shared = std::make_shared<py::object>(std::move(callback));
  return [shared](std::size_t done, std::size_t total) {
    py::gil_scoped_acquire lock;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (!shared->is_none()) (*shared)(done, total);
  };
}

// The input error comes back as a value, so that the package raises its own
// exception with the file and the reason apart.
py::tuple Build(const std::vector<std::string>& files, const std::string& output, unsigned workers,
                std::optional<std::vector<std::string>> categories, bool skip_bad, int indent,
                const std::string& date_created, py::object progress) {
  CocoDatasetOptions options;
  options.workers = workers;
  options.pin_categories = categories.has_value();
  if (categories) options.categories = std::move(*categories);
  options.skip_bad = skip_bad;
  options.indent = indent;
  options.date_created = date_created;
  options.progress = ProgressUnderLock(std::move(progress));

  CocoDatasetReport report;
  std::optional<SkippedFile> failure;
  {
    py::gil_scoped_release unlocked;
    try {
      report = WriteCocoDataset(files, output, options);
    } catch (const CocoDatasetInputError& error) {
      failure = SkippedFile{error.path(), error.reason()};
    }
  }
  // The callback's object is released under the lock, by this frame.
  options.progress = nullptr;
  if (failure) return py::make_tuple(py::none(), py::make_tuple(failure->path, failure->reason));
  return py::make_tuple(ReportDict(report), py::none());
}

py::tuple ListFiles(const std::vector<std::string>& inputs) {
  std::vector<std::string> files;
  std::optional<SkippedFile> failure;
  {
    // A folder walk makes a system call per entry; without the lock, a busy
    // Python thread does not stretch each of them.
    py::gil_scoped_release unlocked;
    try {
      files = ListAnnotationFiles(inputs);
    } catch (const CocoDatasetInputError& error) {
      failure = SkippedFile{error.path(), error.reason()};
    }
  }
  if (failure) return py::make_tuple(py::none(), py::make_tuple(failure->path, failure->reason));
  return py::make_tuple(py::cast(files), py::none());
}

}  // namespace

PYBIND11_MODULE(_native, module) {
  module.doc() = "Native builder behind quorin_dataset.build_coco.";
  module.def("build", &Build, py::arg("files"), py::arg("output"), py::arg("workers"),
             py::arg("categories"), py::arg("skip_bad"), py::arg("indent"),
             py::arg("date_created"), py::arg("progress"),
             "Build the COCO data set of the files and write it to output. Returns "
             "(report, None), or (None, (path, reason)) for the first bad file.");
  module.def("list_files", &ListFiles, py::arg("inputs"),
             "The annotation files that the inputs name. Returns (files, None), or "
             "(None, (path, reason)) for an input that names none.");
}
