#include "core/memory_release.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/per_thread.h"

namespace quorin::core {
namespace {

// Counted when the call that read the input ends, so that a trim counts only
// what calls that ended have freed.
std::atomic<std::size_t> read_since_trim{0};
// The same for the results of the calls, counted when the thread that
// returned them starts its next call (by then a caller in a loop has
// dropped them), for the trim at the start of a call.
std::atomic<std::size_t> returned_since_trim{0};

struct ReadInThisCall {
  std::size_t bytes = 0;
  std::size_t returned = 0;  // by the thread's last calls
};
using ReadOfThread = PerThread<ReadInThisCall>;

std::mutex& TrimLock();

// A thread of the parent may have been trimming: the child's lock is free.
void AfterForkInChild() { new (&TrimLock()) std::mutex(); }

std::mutex& TrimLock() {
  static std::mutex* const lock = [] {
    ::pthread_atfork(nullptr, nullptr, &AfterForkInChild);
    return new std::mutex();
  }();
  return *lock;
}

// Trims while `counter` holds kInputBetweenTrims or more. A call that ends
// while another trims leaves the trim to it: the other trims again for as
// long as calls ended meanwhile, also after it let go.
void TrimWhileDue(std::atomic<std::size_t>& counter, std::size_t due) {
  while (counter.load() >= due) {
    std::unique_lock<std::mutex> trimming(TrimLock(), std::try_to_lock);
    if (!trimming.owns_lock()) return;
    for (;;) {
      const std::size_t read = counter.load();
      if (read < due) break;
      counter.fetch_sub(read);
#if defined(__GLIBC__)
      ::malloc_trim(0);
#endif
    }
  }
}

#if defined(__GLIBC__)
// Whether the environment sets a setting of the C library's heap, by its
// variable or as a tunable in GLIBC_TUNABLES ("name=value:name=value").
bool UserSetsHeap(const char* variable, std::string_view tunable) {
  if (std::getenv(variable) != nullptr) return true;
  const char* const tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables == nullptr) return false;
  std::string_view rest(tunables);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(':'), rest.size());
    const std::string_view item = rest.substr(0, end);
    if (item.substr(0, item.find('=')) == tunable) return true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}
#endif

}  // namespace

void NoteInputRead(std::size_t bytes) {
  if (ReadInThisCall* const read = ReadOfThread::FindOrMake()) {
    read->bytes += bytes;
  } else {
    read_since_trim.fetch_add(bytes);
    returned_since_trim.fetch_add(bytes);
  }
}

bool FreedMemoryDue() {
  if (ReadInThisCall* const read = ReadOfThread::Find()) {
    read_since_trim.fetch_add(read->bytes);
    read->returned += read->bytes;
    read->bytes = 0;
  }
  return read_since_trim.load() >= kInputBetweenTrims;
}

void GiveFreedMemoryBack() {
  if (FreedMemoryDue()) TrimWhileDue(read_since_trim, kInputBetweenTrims);
}

void GiveDroppedResultsBack() {
  if (ReadInThisCall* const read = ReadOfThread::Find()) {
    returned_since_trim.fetch_add(read->returned);
    read->returned = 0;
  }
  TrimWhileDue(returned_since_trim, kDroppedResultsBetweenTrims);
}

void TuneHeapForGivingBack() {
#if defined(__GLIBC__)
  constexpr int kTrimAbove = 1 << 20;
  constexpr int kMappedFrom = 4 << 20;
  if (!UserSetsHeap("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold")) {
    ::mallopt(M_TRIM_THRESHOLD, kTrimAbove);
  }
  if (!UserSetsHeap("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) {
    ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  }
#endif
}

}  // namespace quorin::core
