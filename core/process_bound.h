#pragma once

// Internal: an object that only the process that made it may touch. After
// fork, a child has a copy of the object but none of the threads that used
// it: a mutex may be held by one of them for good, a condition variable may
// count one of them as a waiter (destroying it would wait for that waiter),
// and a std::thread names a thread the child does not have (destroying it
// would end the process). In a child the object is left as it is, never
// destroyed, and InItsProcess() says so to code that would use it.

#include <sys/types.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace quorin::core {

template <typename T>
class ProcessBound {
 public:
  template <typename... Arguments>
  explicit ProcessBound(Arguments&&... arguments) : process_(::getpid()) {
    new (storage_) T(std::forward<Arguments>(arguments)...);
  }
  ~ProcessBound() {
    if (InItsProcess()) get().~T();
  }
  ProcessBound(const ProcessBound&) = delete;
  ProcessBound& operator=(const ProcessBound&) = delete;

  bool InItsProcess() const { return ::getpid() == process_; }

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  const pid_t process_;
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace quorin::core
