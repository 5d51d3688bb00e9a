#pragma once

#include <pybind11/pybind11.h>

// Each area registers its functions in the module's fixed order; the module
// calls them one after the other.
void RegisterReadingFunctions(pybind11::module_& module);
void RegisterCocoFunctions(pybind11::module_& module);

// The data set builder and its DatasetError, in quorin_dataset._native.
void RegisterDatasetFunctions(pybind11::module_& module);

// The typed reader of annotation files, also in quorin_dataset._native.
void RegisterAnnotationFileFunctions(pybind11::module_& module);

// The writer of annotation files, also in quorin_dataset._native.
void RegisterAnnotationWritingFunctions(pybind11::module_& module);

// The one file writer and the output set lock, also in quorin_dataset._native.
void RegisterFileFunctions(pybind11::module_& module);
