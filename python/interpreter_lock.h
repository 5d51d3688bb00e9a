#pragma once

// Runs native work without the interpreter lock. pybind11's
// gil_scoped_release takes the lock back in a destructor; a thread that does
// so while the interpreter is shutting down is ended by Python with a forced
// unwind, which a destructor cannot pass on (std::terminate). Here the lock
// is taken back in the ordinary flow, so that unwind reaches pybind11, which
// lets it through.

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <Python.h>

namespace quorin::python {

template <typename Work>
auto WithoutInterpreterLock(Work&& work) -> decltype(work()) {
  using Result = decltype(work());
  PyThreadState* const state = PyEval_SaveThread();
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
  try {
    if constexpr (std::is_void_v<Result>) {
      work();
      result.emplace(true);
    } else {
      result.emplace(work());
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

}  // namespace quorin::python
