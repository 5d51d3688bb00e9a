#include <mutex>

#include <pybind11/stl.h>

#include "coco/coco_export.h"
#include "python/interpreter_lock.h"
#include "python/path_argument.h"
#include "python/registration.h"

namespace {

using quorin::python::PathArgument;

// Conversions share CategoryIdTable, so they run one at a time; they wait for
// each other, and read their files, without holding the interpreter lock.
void GenerateOneAtATime(const PathArgument& xml_path, const PathArgument& output_path) {
  static std::mutex conversion;
  quorin::python::WithoutInterpreterLock([&] {
    const std::lock_guard<std::mutex> one_at_a_time(conversion);
    GenerateCOCOJson(xml_path.bytes, output_path.bytes);
  });
}

}  // namespace

void RegisterCocoFunctions(pybind11::module_& module) {
  module.def("calculate_bounding_box", &CalculateBoundingBox,
             "Calculate bounding box based on given points");
  module.def("generate_coco_json", &GenerateOneAtATime,
             "Generate COCO JSON file based on given XML file");
}
