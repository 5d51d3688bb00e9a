/*
 * Estimates how many threads fit under the address space limit: half of what is not yet mapped,
 * divided by the cost of one thread, its default stack plus an allocator arena. The mapped size is
 * the first field of /proc/self/statm, counted in pages; when it cannot be read it counts as 0, so
 * the whole limit is taken as left.
 */
#include "core/thread_budget.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace quorin::core {
namespace {

// What the C library's allocator reserves for the arena of a new thread.
constexpr std::size_t kArenaReservation = std::size_t{64} << 20;

std::size_t DefaultStackSize() {
  pthread_attr_t attributes;
  std::size_t size = std::size_t{8} << 20;
  if (::pthread_attr_init(&attributes) != 0) return size;
  ::pthread_attr_getstacksize(&attributes, &size);
  ::pthread_attr_destroy(&attributes);
  return size;
}

// The process's mapped size, in bytes; 0 when unknown.
std::size_t MappedBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages = 0;
  const bool read = std::fscanf(statm, "%lu", &pages) == 1;
  std::fclose(statm);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  return read && page_size > 0 ? pages * static_cast<std::size_t>(page_size) : 0;
}

}  // namespace

std::size_t ThreadsTheAddressSpaceAllows(std::size_t wanted) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const std::size_t mapped = MappedBytes();
  const auto allowed = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t left = allowed > mapped ? allowed - mapped : 0;
  const std::size_t per_thread = DefaultStackSize() + kArenaReservation;
  // With 2 GiB left and 8 MiB stacks, 1024 MiB / 72 MiB gives 14 threads at most.
  return std::clamp<std::size_t>(left / 2 / per_thread, 1, std::max<std::size_t>(wanted, 1));
}

}  // namespace quorin::core
