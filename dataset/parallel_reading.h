#pragma once

// Internal: the data set's work on several threads.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/file_contribution.h"

namespace quorin::dataset {

using Progress = std::function<void(std::size_t done, std::size_t total)>;
// Asked from any thread; true stops the work with BuildCancelled.
using Cancelled = std::function<bool()>;

struct BuildCancelled : std::runtime_error {
  BuildCancelled();
};

// Runs job(i) for every i below `count` on up to `workers` threads and
// returns how many threads ran (fewer when the system refuses more; none
// at all is an error). Indexes are handed out one at a time, so a slow one
// holds up only its own thread. `progress`, if set, is called on the calling
// thread a few times a second and once at the end; `cancelled`, if set, is
// asked before each index. An exception from a job or from `progress`, or a
// cancellation, stops the threads (no further index is started) and is
// rethrown here once every thread has been joined.
std::size_t RunInParallel(std::size_t count, unsigned workers,
                          const std::function<void(std::size_t index)>& job,
                          const Progress& progress, const Cancelled& cancelled);

struct ParallelReading {
  unsigned workers = 1;
  // Once a file turns out unusable, files after it in input order need not
  // be read: the build stops at the first bad file.
  bool stop_at_first_unusable = false;
  ContributionRules rules;
  Progress progress;
  Cancelled cancelled;
};

// One outcome per file, in input order. With stop_at_first_unusable, the
// outcomes after the first unusable file are left empty. An exception from
// the progress callback, or any failure other than bad input, stops the
// workers and is rethrown here.
std::vector<FileOutcome> ReadFilesInParallel(const std::vector<std::string>& files,
                                             const ParallelReading& how,
                                             std::size_t& workers_started);

}  // namespace quorin::dataset
