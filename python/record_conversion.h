#pragma once

// The conversion of the readers' results into Python objects. pybind11's own
// map and vector conversions would do, but they make a new key string for
// every key of every record; here a record's keys, which repeat from record to
// record, become one string object each, shared by all dictionaries of the
// call, and lists are made at their final size. The result is the same: new
// dict and list objects, keys in the record's order, values decoded from UTF-8
// strictly (UnicodeDecodeError on invalid bytes), and the same signature text.

#include <cxxabi.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "reading/annotation_records.h"
#include "reading/internal/annotation_kinds.h"
#include "reading/internal/flat_records.h"

namespace quorin::python {

// Results as the bound functions return them; each converts as its record type.
struct RecordResult {
  AnnotationRecord value;
};
struct ListResult {
  AnnotationList value;
};
// Results already converted from flat records (FlatConverter).
struct ConvertedList {
  pybind11::list value;
};
struct ConvertedAll {
  pybind11::dict value;
};

inline pybind11::str DecodedText(const char* data, std::size_t size) {
  PyObject* object = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), nullptr);
  if (object == nullptr) {
    throw pybind11::error_already_set();
  }
  return pybind11::reinterpret_steal<pybind11::str>(object);
}

// A key or kind name: one string object for the whole process.
inline pybind11::str Interned(const char* text) {
  PyObject* object = PyUnicode_InternFromString(text);
  if (object == nullptr) {
    throw pybind11::error_already_set();
  }
  return pybind11::reinterpret_steal<pybind11::str>(object);
}

// Makes the Python objects of one call's results.
class RecordConverter {
 public:
  RecordConverter() = default;
  RecordConverter(const RecordConverter&) = delete;
  RecordConverter& operator=(const RecordConverter&) = delete;

  pybind11::dict Record(const AnnotationRecord& record) {
    pybind11::dict dict;
    std::size_t position = 0;
    for (const auto& [key, value] : record) {
      pybind11::str value_object = Text(value);
      if (PyDict_SetItem(dict.ptr(), Key(position++, key).ptr(), value_object.ptr()) != 0) {
        throw pybind11::error_already_set();
      }
    }
    return dict;
  }

  pybind11::list List(const AnnotationList& records) {
    pybind11::list list(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), Record(records[i]).release().ptr());
    }
    return list;
  }

 private:
  static pybind11::str Text(const std::string& text) {
    return DecodedText(text.data(), text.size());
  }

  // The key at this position of the previous record is usually this one.
  const pybind11::str& Key(std::size_t position, const std::string& key) {
    if (position < keys_.size()) {
      if (keys_[position].first != key) {
        keys_[position] = {key, Text(key)};
      }
    } else {
      keys_.emplace_back(key, Text(key));
    }
    return keys_[position].second;
  }

  std::vector<std::pair<std::string, pybind11::str>> keys_;
};

// Makes the Python objects of one kind's flat records: the kind's keys become
// interned strings once, each record a dictionary of them, and a value equal
// to the one before it under the same key (a label, a colour, a mask's index)
// the same string object.
class KindConverter {
 public:
  explicit KindConverter(const quorin::reading::FlatKindRecords& records)
      : previous_(records.keys->size()), present_(records.keys->size()) {
    keys_.reserve(records.keys->size());
    for (const char* key : *records.keys) keys_.push_back(Interned(key));
  }

  // A record of the same keys as the one before starts as a copy of it, its
  // table already at its size: then only the values that differ from those
  // before are set.
  pybind11::dict Record(const quorin::reading::TextSlice* values) {
    const bool same_keys = last_record_ && SameKeys(values);
    auto dict = pybind11::reinterpret_steal<pybind11::dict>(
        same_keys ? PyDict_Copy(last_record_.ptr()) : PyDict_New());
    if (!dict) {
      throw pybind11::error_already_set();
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (values[i].data == nullptr) continue;
      if (same_keys && SameText(previous_[i], values[i])) continue;
      if (PyDict_SetItem(dict.ptr(), keys_[i].ptr(), Value(i, values[i]).ptr()) != 0) {
        throw pybind11::error_already_set();
      }
    }
    if (!same_keys) {
      for (std::size_t i = 0; i < keys_.size(); ++i) present_[i] = values[i].data != nullptr;
    }
    last_record_ = dict;
    return dict;
  }

 private:
  // The value before, kept by its own bytes: the records of a batch, and
  // the texts they point into, are dropped once the batch is converted.
  struct Previous {
    pybind11::str object;
    // Only for a text that is not ASCII; an ASCII text's bytes are its string's.
    std::string non_ascii;
    bool ascii = true;
  };

  // ASCII needs no decoding: its bytes are the string's.
  static pybind11::str Text(const quorin::reading::TextSlice& text) {
    if (!text.ascii) return DecodedText(text.data, text.size);
    PyObject* object = PyUnicode_New(static_cast<Py_ssize_t>(text.size), 127);
    if (object == nullptr) {
      throw pybind11::error_already_set();
    }
    if (text.size > 0) std::memcpy(PyUnicode_1BYTE_DATA(object), text.data, text.size);
    return pybind11::reinterpret_steal<pybind11::str>(object);
  }

  // Two texts of one size that differ mostly differ in their first or last
  // byte (a point list, an index), which are compared before memcmp is
  // called. An empty slice may have no data pointer at all, which memcmp
  // must not see.
  static bool SameBytes(const char* a, std::size_t size, const quorin::reading::TextSlice& b) {
    if (size != b.size) return false;
    if (size == 0) return true;
    if (a[0] != b.data[0] || a[size - 1] != b.data[size - 1]) return false;
    return std::memcmp(a, b.data, size) == 0;
  }

  static bool SameText(const Previous& previous, const quorin::reading::TextSlice& text) {
    if (!previous.object || previous.ascii != text.ascii) return false;
    if (!previous.ascii)
      return SameBytes(previous.non_ascii.data(), previous.non_ascii.size(), text);
    PyObject* const object = previous.object.ptr();
    return SameBytes(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(object)),
                     static_cast<std::size_t>(PyUnicode_GET_LENGTH(object)), text);
  }

  bool SameKeys(const quorin::reading::TextSlice* values) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if ((values[i].data != nullptr) != present_[i]) return false;
    }
    return true;
  }

  const pybind11::str& Value(std::size_t position, const quorin::reading::TextSlice& text) {
    Previous& previous = previous_[position];
    if (!SameText(previous, text)) {
      previous.object = Text(text);
      previous.ascii = text.ascii;
      if (text.ascii) {
        previous.non_ascii.clear();
      } else {
        previous.non_ascii.assign(text.data == nullptr ? "" : text.data, text.size);
      }
    }
    return previous.object;
  }

  std::vector<pybind11::str> keys_;
  std::vector<Previous> previous_;
  // The last record, and which keys it has; its value under each is the
  // one in previous_.
  pybind11::object last_record_;
  std::vector<bool> present_;
};

// Every record of a kind, as a list made at its final size.
inline pybind11::list ConvertedRecords(const quorin::reading::FlatKindRecords& records) {
  KindConverter converter(records);
  const std::size_t count = records.Count();
  pybind11::list list(count);
  for (std::size_t i = 0; i < count; ++i) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                    converter.Record(records.Record(i)).release().ptr());
  }
  return list;
}

// Every kind's list, keyed by element name in the records' order of kinds,
// made while the walk reads the records: each time the records read so far
// are complete (RecordsComplete), the new ones become objects, under the
// interpreter lock, while their texts are still in the cache; the rest at the
// end. The result is that of converting all at the end: the same objects, and
// the same error where a text is not UTF-8.
//
// The lists are plain references, given up only by Finish and Discard, which
// run under the lock: a thread that Python ends as it takes the lock back
// (the interpreter's exit: between batches, or in Python code that making an
// object sets off, such as a collection's finalizers) leaves them as they are.
class ConversionAsRead {
 public:
  // Called only where the walk holds no record of `flat` open
  // (RecordsComplete).
  explicit ConversionAsRead(quorin::reading::FlatAnnotations& flat) : flat_(flat) {}
  // Whatever is left here was left by a thread that no longer holds the lock.
  ~ConversionAsRead() {
    for (Kind& kind : kinds_) static_cast<void>(kind.converter.release());
  }
  ConversionAsRead(const ConversionAsRead&) = delete;
  ConversionAsRead& operator=(const ConversionAsRead&) = delete;

  bool Going() const { return going_; }

  // The rest waits for Finish.
  void Stop() { going_ = false; }

  // Under the lock. A failure gives up what was made: Finish then converts
  // everything from the first record, kind by kind, and fails as that does.
  // The records made into objects are dropped, and so are their copied
  // texts: the records of a large file are then never all held at once.
  void TakeNew() {
    if (!going_) return;
    try {
      for (std::size_t i = 0; i < flat_.kinds.size(); ++i) Extend(i);
      for (std::size_t i = 0; i < flat_.kinds.size(); ++i) {
        flat_.kinds[i].values.clear();
        kinds_[i].done = 0;
      }
      flat_.texts.Clear();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended without the lock (see above)
    } catch (...) {
      going_ = false;
      Discard();
    }
  }

  // Under the lock: the dict of every kind's list.
  pybind11::dict Finish() {
    try {
      pybind11::dict all;
      for (std::size_t i = 0; i < flat_.kinds.size(); ++i) {
        Extend(i);
        pybind11::str kind = Interned(flat_.kinds[i].kind->element);
        if (PyDict_SetItem(all.ptr(), kind.ptr(), kinds_[i].list) != 0) {
          throw pybind11::error_already_set();
        }
      }
      Discard();
      return all;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      Discard();
      throw;
    }
  }

  // Under the lock.
  void Discard() {
    for (Kind& kind : kinds_) Py_CLEAR(kind.list);
    kinds_.clear();
  }

 private:
  struct Kind {
    std::unique_ptr<KindConverter> converter;
    PyObject* list = nullptr;
    std::size_t done = 0;
  };

  // Appends the kind's new records to its list.
  void Extend(std::size_t position) {
    if (kinds_.empty()) kinds_.resize(flat_.kinds.size());
    const quorin::reading::FlatKindRecords& records = flat_.kinds[position];
    Kind& kind = kinds_[position];
    if (kind.list == nullptr) {
      kind.list = PyList_New(0);
      if (kind.list == nullptr) throw pybind11::error_already_set();
      kind.converter = std::make_unique<KindConverter>(records);
    }
    for (const std::size_t count = records.Count(); kind.done < count; ++kind.done) {
      pybind11::dict record = kind.converter->Record(records.Record(kind.done));
      if (PyList_Append(kind.list, record.ptr()) != 0) throw pybind11::error_already_set();
    }
  }

  quorin::reading::FlatAnnotations& flat_;
  std::vector<Kind> kinds_;
  bool going_ = true;
};

}  // namespace quorin::python

namespace pybind11::detail {

template <>
struct type_caster<quorin::python::RecordResult> {
  PYBIND11_TYPE_CASTER(quorin::python::RecordResult, const_name("dict[str, str]"));
  bool load(handle, bool) { return false; }
  static handle cast(const quorin::python::RecordResult& result, return_value_policy, handle) {
    quorin::python::RecordConverter converter;
    return converter.Record(result.value).release();
  }
};

template <>
struct type_caster<quorin::python::ListResult> {
  PYBIND11_TYPE_CASTER(quorin::python::ListResult, const_name("list[dict[str, str]]"));
  bool load(handle, bool) { return false; }
  static handle cast(const quorin::python::ListResult& result, return_value_policy, handle) {
    quorin::python::RecordConverter converter;
    return converter.List(result.value).release();
  }
};

template <>
struct type_caster<quorin::python::ConvertedList> {
  PYBIND11_TYPE_CASTER(quorin::python::ConvertedList, const_name("list[dict[str, str]]"));
  bool load(handle, bool) { return false; }
  static handle cast(const quorin::python::ConvertedList& result, return_value_policy, handle) {
    return result.value.inc_ref();
  }
};

template <>
struct type_caster<quorin::python::ConvertedAll> {
  PYBIND11_TYPE_CASTER(quorin::python::ConvertedAll, const_name("dict[str, list[dict[str, str]]]"));
  bool load(handle, bool) { return false; }
  static handle cast(const quorin::python::ConvertedAll& result, return_value_policy, handle) {
    return result.value.inc_ref();
  }
};

}  // namespace pybind11::detail
