#pragma once

// Runs native work without the interpreter lock. pybind11's
// gil_scoped_release takes the lock back in a destructor; a thread that does
// so while the interpreter is shutting down is ended by Python with a forced
// unwind, which a destructor cannot pass on (std::terminate). Here the lock
// is taken back in the ordinary flow, so that unwind reaches pybind11, which
// lets it through.

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <Python.h>
#include <pybind11/pybind11.h>

#include "core/interruption.h"
#include "core/memory_release.h"

namespace quorin::python {

// What work without the interpreter lock calls to run a step with it: to
// make Python objects while it goes on.
class InterpreterLockReturns {
 public:
  explicit InterpreterLockReturns(PyThreadState*& state) : state_(state) {}

  // Runs `step` with the lock and gives the lock up again; returns how long
  // the thread waited for the lock. A thread that Python ends as it takes the
  // lock back (the interpreter's exit) unwinds from here.
  template <typename Step>
  std::chrono::steady_clock::duration With(Step&& step) {
    const auto asked = std::chrono::steady_clock::now();
    PyEval_RestoreThread(state_);
    const auto waited = std::chrono::steady_clock::now() - asked;
    try {
      step();
    } catch (abi::__forced_unwind&) {
      throw;  // Python in the step met the exit: the lock went with the thread
    } catch (...) {
      state_ = PyEval_SaveThread();
      throw;
    }
    state_ = PyEval_SaveThread();
    return waited;
  }

 private:
  PyThreadState*& state_;
};

// `work()`, or `work(lock)` for work that takes the lock back for steps of
// its own (InterpreterLockReturns).
template <typename Work>
decltype(auto) RunWork(Work& work, InterpreterLockReturns& lock) {
  if constexpr (std::is_invocable_v<Work&, InterpreterLockReturns&>) {
    return work(lock);
  } else {
    return work();
  }
}

template <typename Work>
auto WithoutInterpreterLock(Work&& work)
    -> decltype(RunWork(work, std::declval<InterpreterLockReturns&>())) {
  using Result = decltype(RunWork(work, std::declval<InterpreterLockReturns&>()));
  PyThreadState* state = PyEval_SaveThread();
  InterpreterLockReturns lock(state);
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
  try {
    if constexpr (std::is_void_v<Result>) {
      RunWork(work, lock);
      result.emplace(true);
    } else {
      result.emplace(RunWork(work, lock));
    }
  } catch (abi::__forced_unwind&) {
    // The thread is being ended (work that calls back into Python met the
    // interpreter's shutdown): it must go on unwinding.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// How often long work without the lock looks for a signal that came meanwhile.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Under the lock: whether this is the interpreter's main thread, the only one
// that Python runs signal handlers on.
inline bool OnMainThread() {
  const pybind11::object main = pybind11::module_::import("threading").attr("main_thread")();
  return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

// Takes the lock back for a moment to run the handlers of the signals that
// came meanwhile; what they raise (KeyboardInterrupt for Ctrl-C) stops the
// work and reaches the caller.
inline void RunSignalHandlers(InterpreterLockReturns& lock) {
  lock.With([] {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  });
}

// While it lives, on the main thread, the loops of the native reading run
// the signal handlers every kSignalCheckInterval (core/interruption.h), so
// that Ctrl-C stops a long read promptly. Made under the lock by the caller's
// frame (`on_main_thread`), it lives inside work without the lock.
class SignalsChecked {
 public:
  SignalsChecked(bool on_main_thread, InterpreterLockReturns& lock) {
    if (on_main_thread) {
      check_.emplace(kSignalCheckInterval, [&lock] { RunSignalHandlers(lock); });
    }
  }

 private:
  std::optional<core::InterruptionCheck> check_;
};

// Under the lock: runs `work` without it while `result` waits as a plain
// reference. A thread that Python ends as it takes the lock back (the
// interpreter's exit) must not release Python objects on its way out: the
// last reference to a fresh object would free it with no interpreter there.
template <typename Object, typename Work>
Object HeldWithoutInterpreterLock(Object result, Work&& work) {
  PyObject* const held = result.release().ptr();
  try {
    WithoutInterpreterLock(std::forward<Work>(work));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    Py_DECREF(held);
    throw;
  }
  return pybind11::reinterpret_steal<Object>(held);
}

// Under the lock, once a call's own memory is freed and its result made:
// gives the freed memory back to the system, without the lock, when it is
// due (core/memory_release.h).
template <typename Object>
Object AfterGivingFreedMemoryBack(Object result) {
  if (!core::FreedMemoryDue()) return result;
  return HeldWithoutInterpreterLock(std::move(result), [] { core::GiveFreedMemoryBack(); });
}

}  // namespace quorin::python
