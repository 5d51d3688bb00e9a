#pragma once

// Internal: how much memory work queued ahead of its consumer may take.

#include <cstddef>

namespace quorin::core {

// The share of the machine's physical memory that read-ahead takes by
// default: an eighth (1 GiB where the size is unknown).
std::size_t DefaultMemoryBudget();

// What reading a file of `bytes` bytes holds at most until its consumer
// takes it, for work that makes `per_byte` bytes of memory of each byte of
// input at its peak (its bytes, its nodes and what is made of them), and at
// least some kilobytes. Budgets are spent in these units, so that a budget
// is a bound on memory.
std::size_t MemoryForInput(std::size_t bytes, std::size_t per_byte);

// The size of the file at `path` as the operating system gives it, or 0.
std::size_t FileBytes(const char* path);

}  // namespace quorin::core
