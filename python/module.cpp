/*
 * Fills one Python extension module with reading and COCO functions.
 */
#include "python/registration.h"

PYBIND11_MODULE(quorin_python_implementation, module) {
  RegisterReadingFunctions(module);
  RegisterCocoFunctions(module);
  module.attr("__version__") = QUORIN_VERSION;
}
