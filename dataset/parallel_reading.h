#pragma once

// Internal: the data set's work on several threads.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "dataset/file_contribution.h"

namespace quorin::dataset {

using Progress = std::function<void(std::size_t done, std::size_t total)>;

// Runs job(i) for every i below `count` on up to `workers` threads. Indexes
// are handed out one at a time, so a slow one holds up only its own thread.
// `progress`, if set, is called on the calling thread a few times a second
// and once at the end. An exception from a job or from `progress` stops the
// threads (no further index is started) and is rethrown here.
void RunInParallel(std::size_t count, unsigned workers,
                   const std::function<void(std::size_t index)>& job, const Progress& progress);

struct ParallelReading {
  unsigned workers = 1;
  // Once a file turns out unusable, files after it in input order need not
  // be read: the build stops at the first bad file.
  bool stop_at_first_unusable = false;
  ContributionRules rules;
  // None, or one per file.
  const std::vector<FilePlacement>* placements = nullptr;
  Progress progress;
};

// One outcome per file, in input order. With stop_at_first_unusable, the
// outcomes after the first unusable file are left empty. An exception from
// the progress callback, or any failure other than bad input, stops the
// workers and is rethrown here.
std::vector<FileOutcome> ReadFilesInParallel(const std::vector<std::string>& files,
                                             const ParallelReading& how);

}  // namespace quorin::dataset
