/*
 * When Python first imports the module, tunes the heap, then registers its functions and version.
 */
#include "core/memory_release.h"
#include "python/registration.h"

PYBIND11_MODULE(quorin_python_implementation, module) {
  quorin::core::TuneHeapForGivingBack();
  RegisterReadingFunctions(module);
  RegisterCocoFunctions(module);
  module.attr("__version__") = QUORIN_VERSION;
}
