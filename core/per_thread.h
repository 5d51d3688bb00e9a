#pragma once

// Internal: one object per thread that asks for one, kept under a POSIX
// thread key rather than in thread_local storage. A library loaded into a
// running process (a Python extension) gets its thread_local storage from
// malloc when a thread first touches it, and the C library ends the process
// when that malloc fails: a worker started with the last of the memory would
// take the whole program down. Here a thread that cannot have its object
// gets nullptr and does without.

#include <pthread.h>

#include <new>

namespace quorin::core {

template <typename T>
class PerThread {
 public:
  // This thread's object, or nullptr when it has none yet.
  static T* Find() {
    const Key& key = TheKey();
    return key.made ? static_cast<T*>(::pthread_getspecific(key.key)) : nullptr;
  }

  // This thread's object, made on first use; nullptr when there is no memory
  // for it (or no thread key left in the process).
  static T* FindOrMake() {
    if (T* object = Find()) return object;
    const Key& key = TheKey();
    if (!key.made) return nullptr;
    T* object = new (std::nothrow) T();
    if (object == nullptr) return nullptr;
    if (::pthread_setspecific(key.key, object) != 0) {
      delete object;
      return nullptr;
    }
    return object;
  }

 private:
  struct Key {
    pthread_key_t key{};
    bool made = false;

    Key() { made = ::pthread_key_create(&key, &Destroy) == 0; }
  };

  static const Key& TheKey() {
    static const Key key;
    return key;
  }

  // When the thread ends.
  static void Destroy(void* object) { delete static_cast<T*>(object); }
};

}  // namespace quorin::core
