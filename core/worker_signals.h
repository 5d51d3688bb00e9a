#pragma once

// Internal: the library's worker threads take no asynchronous signals.

#include <pthread.h>
#include <signal.h>

namespace quorin::core {

// While it lives, the calling thread blocks every signal but those that a
// fault of the running code raises; threads started meanwhile inherit that
// mask and keep it. So Ctrl-C and the like reach the application's own
// threads (the interpreter's main thread, which turns them into
// KeyboardInterrupt) and never a worker, whose taking one would leave the
// interpreter to notice it only later.
class SignalsBlockedForNewThreads {
 public:
  SignalsBlockedForNewThreads() {
    sigset_t blocked;
    sigfillset(&blocked);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&blocked, fault);
    restore_ = ::pthread_sigmask(SIG_BLOCK, &blocked, &before_) == 0;
  }
  SignalsBlockedForNewThreads(const SignalsBlockedForNewThreads&) = delete;
  SignalsBlockedForNewThreads& operator=(const SignalsBlockedForNewThreads&) = delete;
  ~SignalsBlockedForNewThreads() {
    if (restore_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }

 private:
  sigset_t before_{};
  bool restore_ = false;
};

}  // namespace quorin::core
