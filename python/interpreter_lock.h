#pragma once

// Work without the interpreter lock, for native code that runs long and
// touches no Python object.

#include <exception>
#include <optional>
#include <utility>

#include <Python.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace quorin::python {

// Runs `work()` with the interpreter lock released and returns its result.
// The lock is taken back in the ordinary flow, never by a destructor: at
// interpreter exit a daemon thread that takes it back is ended by a forced
// unwind, and one that starts in a destructor terminates the process.
template <typename Work>
auto WithoutInterpreterLock(Work&& work) {
  using Result = decltype(work());
  std::optional<Result> result;
  std::exception_ptr failure;
  PyThreadState* const state = PyEval_SaveThread();
  try {
    result.emplace(work());
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (failure != nullptr) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace quorin::python
