#include "core/memory_release.h"
#include "python/registration.h"

// quorin_dataset._native: the data set builder and the typed reader for the
// pure-Python package quorin_dataset. It is a module of its own rather than
// part of quorin_python_implementation, whose surface is exactly its
// fourteen functions.
PYBIND11_MODULE(_native, module) {
  quorin::core::TuneHeapForGivingBack();
  module.doc() = "Native builder and reader behind quorin_dataset.";
  RegisterDatasetFunctions(module);
  RegisterAnnotationFileFunctions(module);
  RegisterAnnotationWritingFunctions(module);
  RegisterFileFunctions(module);
}
