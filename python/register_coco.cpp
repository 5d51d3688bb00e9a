#include <pybind11/stl.h>

#include "coco/coco_export.h"
#include "python/registration.h"

void RegisterCocoFunctions(pybind11::module_& module) {
  module.def("calculate_bounding_box", &CalculateBoundingBox,
             "Calculate bounding box based on given points");
  module.def("generate_coco_json", &GenerateCOCOJson,
             "Generate COCO JSON file based on given XML file");
}
