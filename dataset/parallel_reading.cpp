#include "dataset/parallel_reading.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorin::dataset {
namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

class SharedWork {
 public:
  SharedWork(std::size_t count, const std::function<void(std::size_t)>& job,
             const Cancelled& cancelled)
      : count_(count), job_(job), cancelled_(cancelled) {}

  void RunWorker() {
    for (;;) {
      const std::size_t index = next_.fetch_add(1);
      if (index >= count_ || stopped_.load()) break;
      if (cancelled_ && cancelled_()) {
        Fail(std::make_exception_ptr(BuildCancelled()));
        break;
      }
      RunOne(index);
      FinishOne();
    }
  }

  void Stop() { stopped_.store(true); }

  // Waits for the workers while reporting progress; returns early only when
  // a job failed.
  void WaitReportingProgress(const Progress& progress) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const bool finished = changed_.wait_for(
          lock, kProgressInterval, [this] { return done_ == count_ || failure_ != nullptr; });
      if (failure_ != nullptr) return;
      const std::size_t done = done_;
      if (progress) {
        lock.unlock();
        progress(done, count_);
        lock.lock();
      }
      if (finished) return;
    }
  }

  void RethrowFailure() {
    if (failure_ != nullptr) std::rethrow_exception(failure_);
  }

 private:
  void RunOne(std::size_t index) {
    try {
      job_(index);
    } catch (...) {
      Fail(std::current_exception());
    }
  }

  void Fail(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_ == nullptr) failure_ = std::move(failure);
    stopped_.store(true);
    changed_.notify_all();
  }

  void FinishOne() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    if (done_ == count_) changed_.notify_all();
  }

  const std::size_t count_;
  const std::function<void(std::size_t)>& job_;
  const Cancelled& cancelled_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t done_ = 0;
  std::exception_ptr failure_;
};

void LowerTo(std::atomic<std::size_t>& value, std::size_t lower) {
  std::size_t current = value.load();
  while (lower < current && !value.compare_exchange_weak(current, lower)) {
  }
}

// Starts up to `wanted` threads; a system that refuses one more (a thread
// limit, too little memory for its stack) leaves the build with fewer.
std::vector<std::thread> StartWorkers(std::size_t wanted, SharedWork& work) {
  std::vector<std::thread> threads;
  threads.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      threads.emplace_back([&work] { work.RunWorker(); });
    } catch (const std::system_error& error) {
      if (threads.empty()) {
        throw std::runtime_error(std::string("cannot start a worker thread: ") + error.what());
      }
      break;
    }
  }
  return threads;
}

void StopAndJoin(SharedWork& work, std::vector<std::thread>& threads) {
  work.Stop();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

BuildCancelled::BuildCancelled() : std::runtime_error("the build was cancelled") {}

std::size_t RunInParallel(std::size_t count, unsigned workers,
                          const std::function<void(std::size_t index)>& job,
                          const Progress& progress, const Cancelled& cancelled) {
  SharedWork work(count, job, cancelled);
  std::vector<std::thread> threads =
      StartWorkers(std::max<std::size_t>(1, std::min<std::size_t>(workers, count)), work);
  std::exception_ptr progress_failure;
  try {
    work.WaitReportingProgress(progress);
  } catch (abi::__forced_unwind&) {
    // The calling thread is being ended (a progress callback met the
    // interpreter's shutdown): the workers are stopped and joined, and the
    // unwind goes on.
    StopAndJoin(work, threads);
    throw;
  } catch (...) {
    progress_failure = std::current_exception();
  }
  StopAndJoin(work, threads);
  if (progress_failure != nullptr) std::rethrow_exception(progress_failure);
  work.RethrowFailure();
  return threads.size();
}

std::vector<FileOutcome> ReadFilesInParallel(const std::vector<std::string>& files,
                                             const ParallelReading& how,
                                             std::size_t& workers_started) {
  std::vector<FileOutcome> outcomes(files.size());
  std::atomic<std::size_t> first_unusable{std::numeric_limits<std::size_t>::max()};
  workers_started = RunInParallel(
      files.size(), how.workers,
      [&](std::size_t index) {
        if (how.stop_at_first_unusable && index > first_unusable.load()) return;
        const FilePlacement* placement =
            how.placements == nullptr ? nullptr : &(*how.placements)[index];
        outcomes[index] = ReadAnnotationFile(files[index], how.rules, placement);
        if (!outcomes[index].usable) LowerTo(first_unusable, index);
      },
      how.progress, how.cancelled);
  return outcomes;
}

}  // namespace quorin::dataset
