// The typed reader behind quorin_dataset.read_file and read_files: files are
// loaded and read without the interpreter lock and without a word on the
// standard streams; their contents become Python objects under it.

#include <Python.h>
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/memory_budget.h"
#include "core/ordered_work.h"
#include "dataset/coco_dataset.h"
#include "python/interpreter_lock.h"
#include "python/path_argument.h"
#include "python/python_text.h"
#include "python/record_conversion.h"
#include "python/registration.h"
#include "reading/internal/file_contents.h"

namespace py = pybind11;

namespace {

using quorin::python::Interned;
using quorin::python::InterpreterLockReturns;
using quorin::python::OnMainThread;
using quorin::python::PathArgument;
using quorin::python::PathText;
using quorin::python::SignalsChecked;
using quorin::python::WithoutInterpreterLock;
using quorin::reading::FileContents;
using quorin::reading::FileReading;

// Results that may wait for the consumer, per worker, within the memory
// budget.
constexpr std::size_t kResultsAheadPerWorker = 8;

// The records and numbers of a file read take up to some 7 times its size
// (measured on files of short polygons), while the file is read and as long
// as they wait.
constexpr std::size_t kMemoryPerInputByte = 8;

// Shapes made into objects between two looks for a signal.
constexpr std::size_t kShapesBetweenSignalChecks = 4096;

// x, y pairs as the bytes of their doubles, which quorin_dataset turns into
// a read-only float64 array of shape (n, 2): numpy loads with the first
// arrays, on the Python side, and never for a process that only builds data
// sets.
py::bytes PairsBytes(const std::vector<double>& values) {
  return py::bytes(reinterpret_cast<const char*>(values.data()),
                   values.size() / 2 * 2 * sizeof(double));
}

// (path, image, user or None, labels, masks, shapes), each shape as
// (kind, record, {coordinate key: bytes of the pairs}); quorin_dataset makes its typed
// objects of them.
py::tuple ContentsObject(const std::string& path, const FileContents& contents) {
  quorin::python::RecordConverter converter;
  py::list shapes(contents.shapes.size());
  for (std::size_t i = 0; i < contents.shapes.size(); ++i) {
    if (i % kShapesBetweenSignalChecks == kShapesBetweenSignalChecks - 1 &&
        PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
    const quorin::reading::ShapeContents& shape = contents.shapes[i];
    py::dict arrays;
    for (const quorin::reading::CoordinateNumbers& numbers : shape.coordinates) {
      arrays[Interned(numbers.key)] = PairsBytes(numbers.values);
    }
    shapes[i] = py::make_tuple(Interned(shape.kind->element), converter.Record(shape.record),
                               std::move(arrays));
  }
  py::object user = contents.has_user ? py::object(converter.Record(contents.user)) : py::none();
  return py::make_tuple(PathText(path), converter.Record(contents.image), std::move(user),
                        converter.List(contents.labels), converter.List(contents.masks),
                        std::move(shapes));
}

py::object ErrorType(const char* name) {
  return py::module_::import("quorin_dataset.annotation_file").attr(name);
}

// The exception that Python's own file functions would raise for the
// file, or one of quorin_dataset's for a file that is there but no XML.
[[noreturn]] void RaiseLoadFailure(const std::string& path, const FileReading& reading) {
  const quorin::reading::LoadProblem& problem = reading.problem;
  if (problem.special_kind != nullptr) {
    const py::object error = ErrorType("NotRegularFileError")(PathText(path), problem.special_kind);
    PyErr_SetObject(error.get_type().ptr(), error.ptr());
    throw py::error_already_set();
  }
  switch (reading.result.status) {
    case pugi::status_out_of_memory:
      throw std::bad_alloc();
    case pugi::status_file_not_found:
    case pugi::status_io_error: {
      const int fallback = reading.result.status == pugi::status_io_error ? EIO : ENOENT;
      errno = problem.error_number != 0 ? problem.error_number : fallback;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, PathText(path).ptr());
      throw py::error_already_set();
    }
    default: {
      const py::object error = ErrorType("AnnotationFileError")(
          PathText(path), problem.line, problem.column, reading.result.description());
      PyErr_SetObject(error.get_type().ptr(), error.ptr());
      throw py::error_already_set();
    }
  }
}

py::object SkipEntry(const py::str& path, const py::object& reason, std::size_t line = 0,
                     std::size_t column = 0) {
  return py::module_::import("quorin_dataset.messages")
      .attr("SkippedFile")(path, reason, line, column);
}

// A skipped file, with the reason that the exception it would raise gives.
py::object SkippedEntry(const std::string& path, const FileReading& reading) {
  try {
    RaiseLoadFailure(path, reading);
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_OSError) && !error.matches(ErrorType("NotRegularFileError"))) {
      return SkipEntry(PathText(path), py::str(error.value().attr("strerror")));
    }
    return SkipEntry(PathText(path), py::str(error.value().attr("reason")), reading.problem.line,
                     reading.problem.column);
  }
}

py::tuple ReadAnnotationFile(const PathArgument& path) {
  if (path.bytes.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  const bool on_main_thread = OnMainThread();
  FileReading reading = WithoutInterpreterLock([&](InterpreterLockReturns& lock) {
    const SignalsChecked signals(on_main_thread, lock);
    quorin::core::GiveDroppedResultsBack();
    return quorin::reading::ReadFileQuietly(path.bytes);
  });
  if (!reading.result) RaiseLoadFailure(path.bytes, reading);
  py::tuple contents = ContentsObject(path.bytes, reading.contents);
  reading = FileReading{};
  return quorin::python::AfterGivingFreedMemoryBack(std::move(contents));
}

struct IndexedReading {
  std::size_t index = 0;
  FileReading reading;
};

using Work = quorin::OrderedWork<IndexedReading>;

// Files read on native threads, handed to Python in input order. The files
// being read and those read ahead take at most `memory_budget` bytes
// together (core/memory_budget.h), a file that needs more is read alone.
class FileReader {
 public:
  FileReader(std::vector<std::string> files, unsigned workers, bool skip_bad,
             std::size_t memory_budget)
      : skip_bad_(skip_bad), files_(std::move(files)) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    if (memory_budget == 0) memory_budget = quorin::core::DefaultMemoryBudget();
    work_ = std::make_unique<Work>(
        files_.size(), workers, kResultsAheadPerWorker * workers,
        [this](std::size_t index, std::size_t) {
          return IndexedReading{index, quorin::reading::ReadFileQuietly(files_[index])};
        },
        false, Work::WaitingLimit{},
        Work::Budget{memory_budget, [this](std::size_t index) {
                       return quorin::core::MemoryForInput(
                           quorin::core::FileBytes(files_[index].c_str()), kMemoryPerInputByte);
                     }});
    Live().Add(this);
  }

  // The files are listed before the reader and its Python objects exist: a
  // daemon thread that takes the interpreter lock back at exit is unwound,
  // and no Python object may be released on the way.
  static std::unique_ptr<FileReader> Listing(const std::vector<PathArgument>& inputs,
                                             unsigned workers, bool skip_bad,
                                             std::size_t memory_budget) {
    const std::vector<std::string> given = quorin::python::PathBytes(inputs);
    AnnotationFiles listing =
        WithoutInterpreterLock([&given] { return FindAnnotationFiles(given); });
    if (!listing.unreadable.empty() && !skip_bad) {
      throw CocoDatasetInputError(listing.unreadable.front().path,
                                  listing.unreadable.front().reason);
    }
    auto reader =
        std::make_unique<FileReader>(std::move(listing.files), workers, skip_bad, memory_budget);
    // Folders that could not be read come first: they were found first.
    for (const SkippedFile& folder : listing.unreadable) {
      reader->skipped_.append(
          SkipEntry(PathText(folder.path), quorin::python::ReasonText(folder.reason)));
    }
    return reader;
  }

  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The workers finish the files they are on. The interpreter lock stays
  // taken: they never need it, and a destructor must not take it back.
  ~FileReader() {
    Live().Remove(this);
    work_->Stop();
  }

  // A file that takes long to read holds up no Ctrl-C on the main thread.
  py::tuple Next() {
    const bool on_main_thread = OnMainThread();
    for (;;) {
      IndexedReading next;
      const bool got = WithoutInterpreterLock([&](InterpreterLockReturns& lock) {
        quorin::core::GiveDroppedResultsBack();
        if (!on_main_thread) return work_->Next(next);
        return work_->Next(next, quorin::python::kSignalCheckInterval,
                           [&lock] { quorin::python::RunSignalHandlers(lock); });
      });
      if (!got) throw py::stop_iteration();
      const std::string& path = files_[next.index];
      if (!next.reading.result) {
        if (!skip_bad_) RaiseLoadFailure(path, next.reading);
        skipped_.append(SkippedEntry(path, next.reading));
        continue;
      }
      try {
        py::tuple contents = ContentsObject(path, next.reading.contents);
        next = IndexedReading{};
        return quorin::python::AfterGivingFreedMemoryBack(std::move(contents));
      } catch (py::error_already_set& error) {
        // A value that is not UTF-8, which the readers refuse as well.
        if (!skip_bad_ || !error.matches(PyExc_UnicodeDecodeError)) throw;
        skipped_.append(SkipEntry(PathText(path), py::str(error.value())));
      }
    }
  }

  // Other Python threads run while the workers finish the files they are on.
  void Close() {
    WithoutInterpreterLock([this] { work_->Stop(); });
  }

  py::list Skipped() const { return skipped_; }

  // Stops the threads of every reader still alive, so that none is left
  // running while the interpreter and the library's tables are torn down.
  static void StopEveryReader() {
    WithoutInterpreterLock(
        [] { Live().ForEach([](FileReader& reader) { reader.work_->Stop(); }); });
  }

 private:
  class Registry {
   public:
    void Add(FileReader* reader) {
      std::lock_guard<std::mutex> lock(mutex_);
      readers_.insert(reader);
    }
    void Remove(FileReader* reader) {
      std::lock_guard<std::mutex> lock(mutex_);
      readers_.erase(reader);
    }
    template <typename Visit>
    void ForEach(Visit visit) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (FileReader* reader : readers_) visit(*reader);
    }

    // A forked child has one thread, which holds the interpreter lock, as
    // did the thread that forked: no Add or Remove was under way, whatever
    // other threads held the mutex for.
    static void AfterForkInChild() { new (&Live().mutex_) std::mutex(); }

   private:
    std::mutex mutex_;
    std::set<FileReader*> readers_;
  };

  // Never destroyed: a reader may outlive the module's static objects.
  static Registry& Live() {
    static Registry* const registry = [] {
      ::pthread_atfork(nullptr, nullptr, &Registry::AfterForkInChild);
      return new Registry();
    }();
    return *registry;
  }

  const bool skip_bad_;
  std::vector<std::string> files_;
  py::list skipped_;
  std::unique_ptr<quorin::OrderedWork<IndexedReading>> work_;
};

}  // namespace

void RegisterAnnotationFileFunctions(py::module_& module) {
  module.def("read_annotation_file", &ReadAnnotationFile, py::arg("path"),
             "The contents of one annotation file, read without printing anything.");
  py::class_<FileReader>(module, "FileReader",
                         "Annotation files read on native threads, in input order.")
      .def(py::init(&FileReader::Listing), py::arg("inputs"), py::arg("workers"),
           py::arg("skip_bad"), py::arg("memory_budget"))
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &FileReader::Next)
      .def("close", &FileReader::Close, "Stops the threads; nothing more is read.")
      .def_property_readonly("skipped", &FileReader::Skipped);
  py::module_::import("atexit").attr("register")(py::cpp_function(&FileReader::StopEveryReader));
}
