#include "dataset/parallel_reading.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/memory_budget.h"

namespace quorin::dataset {
namespace {

// Files read ahead of the one whose text is written, per worker: enough that
// neither a slow file nor a few milliseconds in which the writing thread is
// not running hold up a worker (with 4, eight workers on small files waited
// a tenth of the time). The memory that they take is bounded by the memory
// budget, in bytes of input, and their texts by kMostTextAhead.
constexpr std::size_t kFilesAheadPerWorker = 64;
constexpr std::size_t kMostFilesAhead = 4096;

// What the texts read ahead may take together before the workers wait, so
// that large files behind a slow one cannot fill the memory.
constexpr std::size_t kMostTextAhead = std::size_t{256} << 20;

// The writing thread wakes for this many files in a row, or a few
// milliseconds after the next one is ready: on a core that it shares with a
// worker, it would otherwise take the core from the worker for every file.
constexpr std::size_t kFilesTakenTogether = 16;

// A file being read holds its bytes, its nodes and its shapes' numbers, up
// to some 4 times its size; the text that waits is smaller.
constexpr std::size_t kMemoryPerInputByte = 4;

std::size_t TextBytes(const ReadFile& read) {
  const FileContribution& file = read.outcome.contribution;
  std::size_t bytes = file.numbers.size() * sizeof(double) +
                      file.numbers_as_read.size() * sizeof(core::PlainDecimal) +
                      file.shapes.size() * sizeof(ShapeContribution) +
                      file.label_of_shape.size() * sizeof(std::size_t);
  for (const auto& part : read.parts) bytes += part == nullptr ? 0 : part->Bytes();
  return bytes;
}

bool AnyReadsShapes(const std::vector<std::unique_ptr<DatasetWriter>>& writers) {
  return std::any_of(writers.begin(), writers.end(),
                     [](const auto& writer) { return writer->ReadsShapes(); });
}

}  // namespace

BuildCancelled::BuildCancelled() : std::runtime_error("the build was cancelled") {}

FilesReadAhead::FilesReadAhead(const std::vector<std::string>& files, const ParallelReading& how)
    : files_(files), how_(how), returned_(how.workers) {
  try {
    work_ = std::make_unique<OrderedWork<ReadFile>>(
        files.size(), how.workers,
        std::min<std::size_t>(how.workers * kFilesAheadPerWorker, kMostFilesAhead),
        [this](std::size_t index, std::size_t worker) { return ReadOne(index, worker); }, true,
        OrderedWork<ReadFile>::WaitingLimit{kMostTextAhead, TextBytes},
        OrderedWork<ReadFile>::Budget{
            how.memory_budget != 0 ? how.memory_budget : core::DefaultMemoryBudget(),
            [this](std::size_t index) {
              return core::MemoryForInput(core::FileBytes(files_[index].c_str()),
                                          kMemoryPerInputByte);
            }},
        OrderedWork<ReadFile>::Gathering{kFilesTakenTogether});
  } catch (const std::system_error& error) {
    throw std::runtime_error(std::string("cannot start a worker thread: ") + error.what());
  }
}

ReadFile& FilesReadAhead::Next(std::chrono::milliseconds interval,
                               const std::function<void()>& waiting) {
  {
    std::lock_guard<std::mutex> lock(returned_mutex_);
    if (current_.worker < returned_.size()) {
      returned_[current_.worker].push_back(std::move(current_));
    }
  }
  if (!work_->Next(current_, interval, waiting)) throw BuildCancelled();
  return current_;
}

void FilesReadAhead::FreeReturned(std::size_t worker) {
  std::vector<ReadFile> returned;
  std::lock_guard<std::mutex> lock(returned_mutex_);
  returned.swap(returned_[worker]);
}

ReadFile FilesReadAhead::ReadOne(std::size_t index, std::size_t worker) {
  FreeReturned(worker);
  if (how_.cancelled && how_.cancelled()) throw BuildCancelled();
  const FilePlacement* placement =
      how_.placements == nullptr ? nullptr : &(*how_.placements)[index];
  ReadFile read{ReadAnnotationFile(files_[index], how_.rules, placement), {}, worker};
  if (read.outcome.usable && how_.writers != nullptr) {
    FileContribution& file = read.outcome.contribution;
    read.parts.reserve(how_.writers->size());
    for (const auto& writer : *how_.writers) read.parts.push_back(writer->Prepare(file));
    if (!how_.keep_shapes && !AnyReadsShapes(*how_.writers)) {
      std::vector<double>().swap(file.numbers);
      std::vector<core::PlainDecimal>().swap(file.numbers_as_read);
      std::vector<ShapeContribution>().swap(file.shapes);
    }
  }
  return read;
}

}  // namespace quorin::dataset
