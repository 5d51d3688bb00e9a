#include <pthread.h>

#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include <pybind11/stl.h>

#include "coco/coco_export.h"
#include "core/interruption.h"
#include "core/memory_release.h"
#include "core/per_thread.h"
#include "python/interpreter_lock.h"
#include "python/path_argument.h"
#include "python/python_text.h"
#include "python/registration.h"

namespace {

using quorin::python::PathArgument;

[[noreturn]] void Raise(PyObject* type, const pybind11::str& message) {
  PyErr_SetObject(type, message.ptr());
  throw pybind11::error_already_set();
}

// Conversions share CategoryIdTable, so they run one at a time; they wait for
// each other, and read their files, without holding the interpreter lock.
std::timed_mutex& ConversionLock() {
  static std::timed_mutex* const conversion = new std::timed_mutex();
  return *conversion;
}

// Whether this thread is converting: a Python signal handler that runs
// during a conversion (the checks for Ctrl-C run them) and converts too
// would otherwise wait for its own thread's lock for good.
struct ConversionOfThisThread {
  bool running = false;
};
using ConversionOfThread = quorin::core::PerThread<ConversionOfThisThread>;

bool ConvertingOnThisThread() {
  const ConversionOfThisThread* const conversion = ConversionOfThread::Find();
  return conversion != nullptr && conversion->running;
}

// Marks this thread's conversion while it lives; a thread without memory
// for the mark converts unmarked.
class Converting {
 public:
  Converting() : conversion_(ConversionOfThread::FindOrMake()) {
    if (conversion_ != nullptr) conversion_->running = true;
  }
  ~Converting() {
    if (conversion_ != nullptr) conversion_->running = false;
  }
  Converting(const Converting&) = delete;
  Converting& operator=(const Converting&) = delete;

 private:
  ConversionOfThisThread* const conversion_;
};

// Takes the conversion lock, meanwhile looking for an interruption, so that
// Ctrl-C reaches a caller that waits for another thread's long conversion.
std::unique_lock<std::timed_mutex> TakeConversionLock() {
  constexpr std::chrono::milliseconds kWaitBetweenChecks{10};
  if (ConvertingOnThisThread()) {
    throw std::runtime_error(
        "generate_coco_json was called during a conversion of its own thread (from a signal "
        "handler); conversions run one at a time");
  }
  std::unique_lock<std::timed_mutex> lock(ConversionLock(), std::defer_lock);
  while (!lock.try_lock_for(kWaitBetweenChecks)) quorin::core::CheckForInterruptionNow();
  return lock;
}

// A forked child has none of the parent's other threads. One of them may
// have been converting: in the child the lock would stay taken for good,
// and the table may be half written. Both are made afresh there; the table
// holds nothing that a conversion needs from an earlier one.
void AfterForkInChild() {
  // Forked by a signal handler during this thread's own conversion: the
  // lock is the child's, and the conversion goes on and releases it.
  if (ConvertingOnThisThread()) return;
  std::timed_mutex& conversion = ConversionLock();
  if (conversion.try_lock()) {
    conversion.unlock();
    return;
  }
  new (&conversion) std::timed_mutex();
  new (&CategoryIdTable) std::map<std::string, int>();
}

//
// A message may quote bytes that are not UTF-8: a shape's Index from the
// file, or the output's path. They are shown as the data set's reasons and
// Python's own file names show them, so that the error keeps its type and its
// text instead of becoming a UnicodeDecodeError.
void GenerateOneAtATime(const PathArgument& xml_path, const PathArgument& output_path) {
  const bool on_main_thread = quorin::python::OnMainThread();
  try {
    quorin::python::WithoutInterpreterLock([&](quorin::python::InterpreterLockReturns& lock) {
      const quorin::python::SignalsChecked signals(on_main_thread, lock);
      quorin::core::GiveDroppedResultsBack();
      const std::unique_lock<std::timed_mutex> one_at_a_time = TakeConversionLock();
      const Converting converting;
      GenerateCOCOJson(xml_path.bytes, output_path.bytes);
    });
  } catch (const std::invalid_argument& error) {
    Raise(PyExc_ValueError, quorin::python::ReasonText(error.what()));
  } catch (const std::runtime_error& error) {
    Raise(PyExc_RuntimeError, quorin::python::PathText(error.what()));
  }
}

}  // namespace

void RegisterCocoFunctions(pybind11::module_& module) {
  static_cast<void>(ConversionLock());
  ::pthread_atfork(nullptr, nullptr, &AfterForkInChild);
  module.def("calculate_bounding_box", &CalculateBoundingBox,
             "Calculate bounding box based on given points");
  module.def("generate_coco_json", &GenerateOneAtATime,
             "Generate COCO JSON file based on given XML file");
}
