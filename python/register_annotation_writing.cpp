// The writer behind quorin_dataset.write_annotation_file and the predictions:
// records in, annotation files out, written without the interpreter lock.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/interpreter_lock.h"
#include "python/path_argument.h"
#include "python/registration.h"
#include "reading/internal/annotation_kinds.h"
#include "writing/annotation_writing.h"

namespace py = pybind11;

namespace {

using quorin::python::PathArgument;
using quorin::python::WithoutInterpreterLock;
using ShapeRows = std::vector<std::pair<std::string, AnnotationRecord>>;

// Takes the rows by value and moves each kind and record out of them, so a caller that passes its
// rows with std::move copies no strings. The order of the rows is kept, and no rows give no
// shapes.
std::vector<AnnotationShape> Shapes(ShapeRows rows) {
  std::vector<AnnotationShape> shapes;
  shapes.reserve(rows.size());
  for (auto& [kind, record] : rows) shapes.push_back({std::move(kind), std::move(record)});
  return shapes;
}

// A std::string may hold a NUL, but a C file function stops at the first one: "a\0b" would name
// the file "a". Throws a Python ValueError, so call it while the interpreter lock is held.
void RequireNoNul(const PathArgument& path) {
  if (path.bytes.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
}

// (element, every key of its records, the keys that hold coordinates), per
// kind in the order of get_all_annotations' fill.
py::list AnnotationKinds() {
  py::list kinds;
  for (const quorin::reading::AnnotationKind* kind : quorin::reading::EveryAnnotationKind()) {
    py::list keys;
    py::list coordinates;
    // The four groups are joined in this order, which is the order of the keys tuple; a key found
    // in two groups would be listed twice.
    std::vector<std::string> names;
    for (const auto& field : kind->attributes) names.emplace_back(field.key);
    for (const auto& field : kind->child_texts) names.emplace_back(field.key);
    for (const auto& field : kind->point_lists) names.emplace_back(field.key);
    for (const auto& field : kind->first_matches) names.emplace_back(field.key);
    for (const std::string& name : names) {
      keys.append(name);
      // The coordinate keys are thus a subset of the keys, in the same order.
      if (quorin::reading::CoordinateKey(*kind, name) != nullptr) coordinates.append(name);
    }
    // A fourth member follows the three named above: whether the kind's mask rule is kRecorded.
    kinds.append(py::make_tuple(kind->element, py::tuple(keys), py::tuple(coordinates),
                                kind->mask_rule == quorin::reading::MaskRule::kRecorded));
  }
  return kinds;
}

}  // namespace

void RegisterAnnotationWritingFunctions(py::module_& module) {
  // No argument has a default, so the caller passes user even when there is none: None arrives as
  // an empty optional.
  module.def(
      "write_annotation_file",
      [](const PathArgument& path, AnnotationRecord image, std::optional<AnnotationRecord> user,
         AnnotationList labels, AnnotationList masks, ShapeRows shapes) {
        RequireNoNul(path);
        // By now pybind11 has converted the arguments to C++ values, so the write below touches no
        // Python object and can run without the lock.
        AnnotationContents contents{std::move(image), std::move(user), std::move(labels),
                                    std::move(masks), Shapes(std::move(shapes))};
        WithoutInterpreterLock([&] { WriteAnnotationFile(path.bytes, contents); });
      },
      py::arg("path"), py::arg("image"), py::arg("user"), py::arg("labels"), py::arg("masks"),
      py::arg("shapes"));
  module.def(
      "annotation_file_text",
      [](AnnotationRecord image, std::optional<AnnotationRecord> user, AnnotationList labels,
         AnnotationList masks, ShapeRows shapes) {
        AnnotationContents contents{std::move(image), std::move(user), std::move(labels),
                                    std::move(masks), Shapes(std::move(shapes))};
        // Built with the lock held, and handed over as bytes, so nothing is decoded on the way.
        return py::bytes(AnnotationFileText(contents));
      },
      py::arg("image"), py::arg("user"), py::arg("labels"), py::arg("masks"), py::arg("shapes"));
  module.def(
      "write_annotation_file_with_shapes",
      [](const PathArgument& original, const PathArgument& path, ShapeRows rows) {
        RequireNoNul(original);
        // Both paths are checked before any work on the files starts.
        RequireNoNul(path);
        const std::vector<AnnotationShape> shapes = Shapes(std::move(rows));
        WithoutInterpreterLock(
            [&] { WriteAnnotationFileWithShapes(original.bytes, path.bytes, shapes); });
      },
      py::arg("original"), py::arg("path"), py::arg("shapes"));
  module.def(
      "annotation_file_with_shapes_text",
      [](const PathArgument& original, ShapeRows rows) {
        RequireNoNul(original);
        const std::vector<AnnotationShape> shapes = Shapes(std::move(rows));
        // The lock is back once the inner call returns, before the bytes object is made from its
        // result.
        return py::bytes(WithoutInterpreterLock(
            [&] { return AnnotationFileWithShapesText(original.bytes, shapes); }));
      },
      py::arg("original"), py::arg("shapes"));
  module.def("coordinate_text", &CoordinateText, py::arg("values"));
  module.def("annotation_kinds", &AnnotationKinds);
}
