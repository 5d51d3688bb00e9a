// The data set builder behind the quorin_dataset package.

#include <Python.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>

#include "dataset/coco_dataset.h"
#include "python/python_text.h"
#include "python/registration.h"

namespace py = pybind11;

namespace {

using quorin::python::PathText;
using quorin::python::ReasonText;

py::dict ReportDict(const CocoDatasetReport& report) {
  py::list skipped;
  for (const SkippedFile& file : report.skipped) {
    skipped.append(py::make_tuple(PathText(file.path), ReasonText(file.reason)));
  }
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

py::dict Build(const std::vector<std::string>& files, const std::string& output, unsigned workers,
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
  // The callback's object is released under the lock, by this frame, also
  // when the build fails.
  struct ReleaseCallback {
    CocoDatasetOptions& options;
    ~ReleaseCallback() { options.progress = nullptr; }
  } release{options};

  CocoDatasetReport report;
  {
    py::gil_scoped_release unlocked;
    report = WriteCocoDataset(files, output, options);
  }
  return ReportDict(report);
}

std::vector<std::string> ListFiles(const std::vector<std::string>& inputs) {
  // A folder walk makes a system call per entry; without the lock, a busy
  // Python thread does not stretch each of them.
  py::gil_scoped_release unlocked;
  return ListAnnotationFiles(inputs);
}

// DatasetError(path, reason): a RuntimeError whose text is "path: reason".
void InitialiseDatasetError(py::object self, py::object path, py::object reason) {
  const py::str message = py::str("{}: {}").format(path, reason);
  py::reinterpret_borrow<py::object>(PyExc_RuntimeError).attr("__init__")(self, message);
  self.attr("path") = path;
  self.attr("reason") = reason;
}

// Made again from its path and reason, so that it pickles (to another
// process, for one).
py::tuple ReduceDatasetError(py::object self) {
  return py::make_tuple(self.attr("__class__"), py::make_tuple(self.attr("path"), self.attr("reason")));
}

}  // namespace

void RegisterDatasetFunctions(py::module_& module) {
  // The type lives as long as the process: register_exception keeps it.
  static const py::exception<CocoDatasetInputError>& dataset_error =
      py::register_exception<CocoDatasetInputError>(module, "DatasetError", PyExc_RuntimeError);
  dataset_error.attr("__doc__") =
      "A file that cannot go into the data set, or inputs that name no file.";
  dataset_error.attr("__module__") = "quorin_dataset";
  dataset_error.attr("__init__") = py::cpp_function(&InitialiseDatasetError,
                                                    py::is_method(dataset_error),
                                                    py::arg("path"), py::arg("reason"));
  dataset_error.attr("__reduce__") =
      py::cpp_function(&ReduceDatasetError, py::is_method(dataset_error));
  // Registered after register_exception's own, so it is the one that runs:
  // the exception carries the file and the reason apart.
  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) std::rethrow_exception(raised);
    } catch (const CocoDatasetInputError& error) {
      const py::object instance = py::reinterpret_borrow<py::object>(dataset_error)(
          PathText(error.path()), ReasonText(error.reason()));
      PyErr_SetObject(dataset_error.ptr(), instance.ptr());
    }
  });

  module.def("build", &Build, py::arg("files"), py::arg("output"), py::arg("workers"),
             py::arg("categories"), py::arg("skip_bad"), py::arg("indent"),
             py::arg("date_created"), py::arg("progress"),
             "Build the COCO data set of the files and write it to output; returns the "
             "report. Raises DatasetError for the first bad file.");
  module.def("list_files", &ListFiles, py::arg("inputs"),
             "The annotation files that the inputs name. Raises DatasetError for an input "
             "that names none.");
}
