#pragma once

// Internal: the data set's files, read on several threads a few files ahead
// of the thread that writes the text, and handed to it in input order.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ordered_work.h"
#include "dataset/dataset_writer.h"
#include "dataset/file_contribution.h"

namespace quorin::dataset {

// Asked from any thread; true stops the work with BuildCancelled.
using Cancelled = std::function<bool()>;

struct BuildCancelled : std::runtime_error {
  BuildCancelled();
};

// One file as a worker leaves it: its outcome and, when it is usable, each
// writer's part of it (the text of its COCO entries but for their ids, ...).
// Unless a writer reads them at the file's turn, its shapes and numbers are
// dropped once the parts are made, on the thread that made them.
struct ReadFile {
  FileOutcome outcome;
  std::vector<std::unique_ptr<PreparedPart>> parts;  // one per writer
  std::size_t worker = 0;                            // which worker read it
};

struct ParallelReading {
  unsigned workers = 1;
  ContributionRules rules;
  // None, or one per file.
  const std::vector<FilePlacement>* placements = nullptr;
  const std::vector<std::unique_ptr<DatasetWriter>>* writers = nullptr;
  // Keep each file's shapes and numbers after its parts are made: the COCO
  // text is made again once its image gives the size of a pixel.
  bool keep_shapes = false;
  Cancelled cancelled;
  // What the files being read and those read ahead may take together
  // (core/memory_budget.h); a file that needs more is read alone.
  std::size_t memory_budget = 0;
};

class FilesReadAhead {
 public:
  // Starts up to how.workers threads: fewer when the system refuses more,
  // none at all being an error. `files` and `how` must outlive the reading.
  FilesReadAhead(const std::vector<std::string>& files, const ParallelReading& how);

  // The next file in input order, valid until the next call. A failure other
  // than bad input, and a cancellation, is thrown here in that file's place.
  // While it waits, `waiting` is called every `interval`.
  ReadFile& Next(std::chrono::milliseconds interval, const std::function<void()>& waiting);

  // The threads that read the files.
  std::size_t workers() const { return work_->threads(); }

 private:
  ReadFile ReadOne(std::size_t index, std::size_t worker);
  void FreeReturned(std::size_t worker);

  const std::vector<std::string>& files_;
  const ParallelReading& how_;
  // The files that the consumer is done with, by the worker that read them,
  // which frees them before it reads its next file: memory that goes back to
  // the allocator of the thread that took it costs a fraction of what it
  // costs from another thread while that one allocates.
  std::mutex returned_mutex_;
  std::vector<std::vector<ReadFile>> returned_;  // one per worker that may start
  ReadFile current_;
  std::unique_ptr<OrderedWork<ReadFile>> work_;
};

}  // namespace quorin::dataset
