#pragma once

// Internal: reading the files on several threads.

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dataset/file_contribution.h"

namespace quorin::dataset {

struct ParallelReading {
  unsigned workers = 1;
  // Once a file turns out unusable, files after it in input order need not
  // be read: the build stops at the first bad file.
  bool stop_at_first_unusable = false;
  ContributionRules rules;
  std::function<void(std::size_t done, std::size_t total)> progress;
};

// One outcome per file, in input order. With stop_at_first_unusable, the
// outcomes after the first unusable file are left empty. An exception from
// the progress callback, or any failure other than bad input, stops the
// workers and is rethrown here.
std::vector<FileOutcome> ReadFilesInParallel(const std::vector<std::string>& files,
                                             const ParallelReading& how);

}  // namespace quorin::dataset
