#pragma once

// A file path argument as the operating system takes it: a str is encoded
// with the file system encoding (so the surrogate escapes of a name that is
// not UTF-8 give back its bytes, as os.fsencode does), bytes and bytearray are
// taken as they are, and an os.PathLike object gives its os.fspath. The
// signature text still reads "str".

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace quorin::python {

struct PathArgument {
  std::string bytes;
};

inline std::vector<std::string> PathBytes(const std::vector<PathArgument>& paths) {
  std::vector<std::string> bytes;
  bytes.reserve(paths.size());
  for (const PathArgument& path : paths) bytes.push_back(path.bytes);
  return bytes;
}

}  // namespace quorin::python

namespace pybind11::detail {

template <>
struct type_caster<quorin::python::PathArgument> {
  PYBIND11_TYPE_CASTER(quorin::python::PathArgument, const_name("str"));

  bool load(handle source, bool) {
    if (PyByteArray_Check(source.ptr())) {
      value.bytes.assign(PyByteArray_AS_STRING(source.ptr()),
                         static_cast<std::size_t>(PyByteArray_GET_SIZE(source.ptr())));
      return true;
    }
    object path = reinterpret_borrow<object>(source);
    // A path object whose __fspath__ fails, or a str that the file system
    // encoding cannot encode, raises what os.fsencode would raise for it:
    // that says more than a list of the accepted types.
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr())) {
      if (!PyObject_HasAttrString(path.ptr(), "__fspath__")) return false;
      path = reinterpret_steal<object>(PyOS_FSPath(source.ptr()));
      if (!path) throw error_already_set();
    }
    // A NUL stays in the bytes: the loader refuses such a path with its own
    // message rather than reading the file that the part before it names.
    object bytes = PyBytes_Check(path.ptr())
                       ? path
                       : reinterpret_steal<object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!bytes) throw error_already_set();
    value.bytes.assign(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    return true;
  }

  static handle cast(const quorin::python::PathArgument&, return_value_policy, handle) = delete;
};

}  // namespace pybind11::detail
