#include <cstddef>
#include <cstdint>
#include <iostream>

#include "fuzz/fuzz_entry_points.h"

// ParsePoints reports every unreadable number on std::cerr; at fuzzing speed
// that output would cost more than the parsing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cerr.rdbuf(nullptr);
  std::cout.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorin::fuzzing::ReadEveryKind(data, size);
  return 0;
}
