#include <mutex>
#include <stdexcept>

#include <pybind11/stl.h>

#include "coco/coco_export.h"
#include "python/interpreter_lock.h"
#include "python/path_argument.h"
#include "python/python_text.h"
#include "python/registration.h"

namespace {

using quorin::python::PathArgument;

[[noreturn]] void Raise(PyObject* type, const pybind11::str& message) {
  PyErr_SetObject(type, message.ptr());
  throw pybind11::error_already_set();
}

// Conversions share CategoryIdTable, so they run one at a time; they wait for
// each other, and read their files, without holding the interpreter lock.
//
// A message may quote bytes that are not UTF-8: a shape's Index from the
// file, or the output's path. They are shown as the data set's reasons and
// Python's own file names show them, so that the error keeps its type and its
// text instead of becoming a UnicodeDecodeError.
void GenerateOneAtATime(const PathArgument& xml_path, const PathArgument& output_path) {
  static std::mutex conversion;
  try {
    quorin::python::WithoutInterpreterLock([&] {
      const std::lock_guard<std::mutex> one_at_a_time(conversion);
      GenerateCOCOJson(xml_path.bytes, output_path.bytes);
    });
  } catch (const std::invalid_argument& error) {
    Raise(PyExc_ValueError, quorin::python::ReasonText(error.what()));
  } catch (const std::runtime_error& error) {
    Raise(PyExc_RuntimeError, quorin::python::PathText(error.what()));
  }
}

}  // namespace

void RegisterCocoFunctions(pybind11::module_& module) {
  module.def("calculate_bounding_box", &CalculateBoundingBox,
             "Calculate bounding box based on given points");
  module.def("generate_coco_json", &GenerateOneAtATime,
             "Generate COCO JSON file based on given XML file");
}
