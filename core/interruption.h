#pragma once

// Internal: long work on one thread lets its caller stop it. While an
// InterruptionCheck lives on a thread, the loops of that thread's reading
// (the file's bytes read in pieces, the walk over its elements) call
// CheckForInterruption(), which runs the check at most every `interval`;
// the check throws to stop the work. Without one the call costs a look at a
// thread key. The key holds a pointer to the check on the stack, so that
// installing one never allocates.

#include <pthread.h>

#include <chrono>
#include <functional>
#include <utility>

namespace quorin::core {

class InterruptionCheck {
 public:
  InterruptionCheck(std::chrono::milliseconds interval, std::function<void()> check)
      : interval_(interval), check_(std::move(check)), last_(std::chrono::steady_clock::now()) {
    const Key& key = TheKey();
    outer_ = key.made ? ::pthread_getspecific(key.key) : nullptr;
    installed_ = key.made && ::pthread_setspecific(key.key, this) == 0;
  }
  ~InterruptionCheck() {
    if (installed_) ::pthread_setspecific(TheKey().key, outer_);
  }
  InterruptionCheck(const InterruptionCheck&) = delete;
  InterruptionCheck& operator=(const InterruptionCheck&) = delete;

  // Runs the check when `interval` has gone by since the last one, looking
  // at the clock once in so many calls.
  void Tick() {
    if (--countdown_ > 0) return;
    TickNow();
  }

  // Looks at the clock on every call: for loops whose steps are long.
  void TickNow() {
    countdown_ = kCallsPerClockReading;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < interval_) return;
    last_ = now;
    check_();
  }

  static InterruptionCheck* OfThisThread() {
    const Key& key = TheKey();
    return key.made ? static_cast<InterruptionCheck*>(::pthread_getspecific(key.key)) : nullptr;
  }

 private:
  static constexpr int kCallsPerClockReading = 64;

  struct Key {
    pthread_key_t key{};
    bool made = false;
    Key() { made = ::pthread_key_create(&key, nullptr) == 0; }
  };

  static const Key& TheKey() {
    static const Key key;
    return key;
  }

  const std::chrono::milliseconds interval_;
  const std::function<void()> check_;
  std::chrono::steady_clock::time_point last_;
  int countdown_ = kCallsPerClockReading;
  void* outer_ = nullptr;
  bool installed_ = false;
};

// Called by long loops of short steps: runs this thread's check when it is due.
inline void CheckForInterruption() {
  if (InterruptionCheck* const check = InterruptionCheck::OfThisThread()) check->Tick();
}

// The same for loops of long steps (some milliseconds each).
inline void CheckForInterruptionNow() {
  if (InterruptionCheck* const check = InterruptionCheck::OfThisThread()) check->TickNow();
}

}  // namespace quorin::core
