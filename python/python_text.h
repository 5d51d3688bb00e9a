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
// reason is the member that `reason` names.
template <typename Item>
pybind11::list PathReasonList(const std::vector<Item>& items, std::string Item::*reason) {
  pybind11::list list;
  for (const Item& item : items) {
    list.append(pybind11::make_tuple(PathText(item.path), ReasonText(item.*reason)));
  }
  return list;
}

}  // namespace quorin::python
