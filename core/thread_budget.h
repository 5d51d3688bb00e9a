#pragma once

// Internal: how many more threads the process's address space can take.

#include <cstddef>

namespace quorin::core {

// With a limit on the address space (RLIMIT_AS), the number of threads whose
// stacks and allocator arenas fit into half of the space that is left; with
// none, `wanted`. Never less than 1. A thread started with the last of the
// space would fail its first allocation, and the C library ends the process
// when that happens while a thread's first exception is being thrown.
std::size_t ThreadsTheAddressSpaceAllows(std::size_t wanted);

}  // namespace quorin::core
