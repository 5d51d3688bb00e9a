#pragma once

// Texts from the library as Python shows them.

#include <string>
#include <vector>

#include <Python.h>
#include <pybind11/pybind11.h>

namespace quorin::python {

// A path as Python shows it: decoded as os.fsdecode does, so that a name
// that is not UTF-8 keeps its bytes as surrogate escapes.
inline pybind11::str PathText(const std::string& path) {
  PyObject* text =
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (text == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(text);
}

// A reason quotes the file; bytes that are not UTF-8 are shown escaped.
inline pybind11::str ReasonText(const std::string& reason) {
  PyObject* text = PyUnicode_DecodeUTF8(reason.data(), static_cast<Py_ssize_t>(reason.size()),
                                        "backslashreplace");
  if (text == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(text);
}

// (path, reason) of each item, such as the files a build skipped: the
// reason is the member that `reason` names. Items of one path usually come
// one after the other (a file's warnings): they share one text of it.
template <typename Item>
pybind11::list PathReasonList(const std::vector<Item>& items, std::string Item::*reason) {
  pybind11::list list(items.size());
  const std::string* previous_path = nullptr;
  pybind11::str path;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (previous_path == nullptr || *previous_path != items[i].path) {
      path = PathText(items[i].path);
      previous_path = &items[i].path;
    }
    const pybind11::str text = ReasonText(items[i].*reason);
    PyObject* pair = PyTuple_Pack(2, path.ptr(), text.ptr());
    if (pair == nullptr) throw pybind11::error_already_set();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

}  // namespace quorin::python
