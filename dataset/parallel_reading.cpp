#include "dataset/parallel_reading.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

namespace quorin::dataset {
namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

class SharedWork {
 public:
  SharedWork(const std::vector<std::string>& files, const ParallelReading& how)
      : files_(files), how_(how), outcomes_(files.size()) {}

  // Files are handed out one index at a time, so a slow file holds up only
  // its own worker.
  void RunWorker() {
    for (;;) {
      const std::size_t index = next_.fetch_add(1);
      if (index >= files_.size() || stopped_.load()) break;
      if (!SkippedAfterFirstUnusable(index)) ReadOne(index);
      FinishOne();
    }
  }

  void Stop() { stopped_.store(true); }

  // Waits for the workers while reporting progress; returns early only when
  // a worker failed.
  void WaitReportingProgress() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const bool finished = changed_.wait_for(lock, kProgressInterval, [this] {
        return done_ == files_.size() || failure_ != nullptr;
      });
      if (failure_ != nullptr) return;
      const std::size_t done = done_;
      if (how_.progress) {
        lock.unlock();
        how_.progress(done, files_.size());
        lock.lock();
      }
      if (finished) return;
    }
  }

  void RethrowFailure() {
    if (failure_ != nullptr) std::rethrow_exception(failure_);
  }

  std::vector<FileOutcome> TakeOutcomes() { return std::move(outcomes_); }

 private:
  bool SkippedAfterFirstUnusable(std::size_t index) const {
    return how_.stop_at_first_unusable && index > first_unusable_.load();
  }

  void ReadOne(std::size_t index) {
    try {
      outcomes_[index] = ReadAnnotationFile(files_[index], how_.rules);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure_ == nullptr) failure_ = std::current_exception();
      stopped_.store(true);
      changed_.notify_all();
      return;
    }
    if (!outcomes_[index].usable) LowerFirstUnusable(index);
  }

  void LowerFirstUnusable(std::size_t index) {
    std::size_t current = first_unusable_.load();
    while (index < current && !first_unusable_.compare_exchange_weak(current, index)) {
    }
  }

  void FinishOne() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    if (done_ == files_.size()) changed_.notify_all();
  }

  const std::vector<std::string>& files_;
  const ParallelReading& how_;
  std::vector<FileOutcome> outcomes_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> first_unusable_{std::numeric_limits<std::size_t>::max()};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t done_ = 0;
  std::exception_ptr failure_;
};

}  // namespace

std::vector<FileOutcome> ReadFilesInParallel(const std::vector<std::string>& files,
                                             const ParallelReading& how) {
  SharedWork work(files, how);
  const std::size_t worker_count =
      std::max<std::size_t>(1, std::min<std::size_t>(how.workers, files.size()));
  std::vector<std::thread> workers;
  workers.reserve(worker_count);
  for (std::size_t i = 0; i < worker_count; ++i) {
    workers.emplace_back([&work] { work.RunWorker(); });
  }
  std::exception_ptr progress_failure;
  try {
    work.WaitReportingProgress();
  } catch (...) {
    progress_failure = std::current_exception();
  }
  work.Stop();
  for (std::thread& worker : workers) worker.join();
  if (progress_failure != nullptr) std::rethrow_exception(progress_failure);
  work.RethrowFailure();
  return work.TakeOutcomes();
}

}  // namespace quorin::dataset
