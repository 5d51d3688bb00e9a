/*
 * Turns the machine's physical page count into a memory budget, and a file's size into a cost in
 * bytes to spend from it.
 */
#include "core/memory_budget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace quorin::core {
namespace {

constexpr std::size_t kShareOfMemory = 8;
constexpr std::size_t kUnknownMemory = std::size_t{8} << 30;
// Every file costs at least this much: its path, its records' bookkeeping.
constexpr std::size_t kLeastPerFile = std::size_t{4} << 10;

}  // namespace

std::size_t DefaultMemoryBudget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kUnknownMemory / kShareOfMemory;
  // Dividing first keeps the product smaller and drops the remainder: 1003 pages count as 125.
  return static_cast<std::size_t>(pages) / kShareOfMemory * static_cast<std::size_t>(page_size);
}

std::size_t MemoryForInput(std::size_t bytes, std::size_t per_byte) {
  // Larger inputs are clamped to this, so the sum cannot wrap to a small cost; `per_byte` must not
  // be 0.
  const std::size_t most = (std::numeric_limits<std::size_t>::max() - kLeastPerFile) / per_byte;
  return kLeastPerFile + (bytes < most ? bytes : most) * per_byte;
}

std::size_t FileBytes(const char* path) {
  struct stat status {};
  // Symbolic links are followed; directories and pipes give 0.
  if (::stat(path, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) return 0;
  return static_cast<std::size_t>(status.st_size);
}

}  // namespace quorin::core
