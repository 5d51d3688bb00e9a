// The one file writer, for the files that the package writes in Python (the
// report page, the previews): each is replaced all at once, as the data sets
// are, under the lock of its output set.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/file_replacement.h"
#include "python/interpreter_lock.h"
#include "python/path_argument.h"
#include "python/python_text.h"
#include "python/registration.h"

namespace py = pybind11;

namespace {

using quorin::files::WriteError;
using quorin::python::PathArgument;
using quorin::python::PathText;

// OSError(errno, reason, path), which Python makes into FileNotFoundError and
// its kin; a reason of the writer's own (not the system's) has no errno.
[[noreturn]] void RaiseOSError(const WriteError& error) {
  const py::str reason = quorin::python::ReasonText(error.reason());
  const py::str path = PathText(error.path());
  py::object raised =
      error.error_number() != 0
          ? py::reinterpret_borrow<py::object>(PyExc_OSError)(error.error_number(), reason, path)
          : py::reinterpret_borrow<py::object>(PyExc_OSError)(reason);
  if (error.error_number() == 0) raised.attr("filename") = path;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
  throw py::error_already_set();
}

void ReplaceFile(const PathArgument& path, const py::bytes& data) {
  const std::string_view text(PyBytes_AS_STRING(data.ptr()),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
  try {
    quorin::python::WithoutInterpreterLock([&] {
      quorin::files::ReplaceFileContents(
          path.bytes, [&](const quorin::files::TextSink& write) { write(std::string(text)); },
          "Cannot write ");
    });
  } catch (const WriteError& error) {
    RaiseOSError(error);
  }
}

// A `with` block that holds an output set's lock on the thread that enters it.
class HeldOutputSet {
 public:
  explicit HeldOutputSet(PathArgument first_output) : first_output_(std::move(first_output)) {}

  HeldOutputSet& Enter() {
    if (lock_) throw std::logic_error("the output set is held already");
    try {
      lock_ = std::make_unique<quorin::files::OutputSetLock>(first_output_.bytes, "Cannot write ");
    } catch (const WriteError& error) {
      RaiseOSError(error);
    }
    thread_ = std::this_thread::get_id();
    return *this;
  }

  void Exit(const py::args&) {
    if (lock_ && thread_ != std::this_thread::get_id()) {
      throw std::logic_error("an output set is let go by the thread that took it");
    }
    lock_.reset();
  }

 private:
  PathArgument first_output_;
  std::unique_ptr<quorin::files::OutputSetLock> lock_;
  std::thread::id thread_;
};

}  // namespace

void RegisterFileFunctions(py::module_& module) {
  module.def("replace_file", &ReplaceFile, py::arg("path"), py::arg("data"),
             "Replace the file at path with data all at once: a failure leaves the old file "
             "whole. Raises OSError naming the path and the reason.");
  py::class_<HeldOutputSet>(module, "OutputSetLock",
                            "Holds the lock of the output set whose first output is path, on "
                            "this thread, for a with block; raises OSError when another writer "
                            "holds it.")
      .def(py::init<PathArgument>(), py::arg("first_output"))
      .def("__enter__", &HeldOutputSet::Enter, py::return_value_policy::reference_internal)
      .def("__exit__", &HeldOutputSet::Exit);
}
