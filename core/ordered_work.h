#pragma once

// Work on several threads whose results one consumer takes in order, as they
// come: job(i) runs for each i below `count`, and Next() hands back job(0),
// job(1), ... Workers run at most `window` results ahead of the consumer, so
// however many jobs there are, only that many results wait in memory; a
// limit on what the waiting results weigh together (their bytes) can hold
// them back sooner.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "core/thread_budget.h"
#include "core/worker_signals.h"

namespace quorin {

template <typename Result>
class OrderedWork {
 public:
  using Job = std::function<Result(std::size_t index)>;
  // A job that is also told which of the threads runs it: 0, 1, ... below
  // threads().
  using WorkerJob = std::function<Result(std::size_t index, std::size_t worker)>;

  // While the results that wait for the consumer weigh `most` or more
  // together, no further job starts. `weigh` runs on the worker, once per
  // result; without it nothing weighs anything.
  struct WaitingLimit {
    std::size_t most = std::numeric_limits<std::size_t>::max();
    std::function<std::size_t(const Result&)> weigh;
  };

  OrderedWork(std::size_t count, unsigned workers, std::size_t window, Job job,
              bool fewer_threads_allowed = false)
      : OrderedWork(count, workers, window,
                    WorkerJob([job = std::move(job)](std::size_t index, std::size_t) {
                      return job(index);
                    }),
                    fewer_threads_allowed) {}

  // No more results than there are jobs can wait, so a window wider than that
  // gets no more slots. A thread that the system refuses to start (a thread
  // limit, too little memory for its stack) fails the construction, or with
  // `fewer_threads_allowed` leaves the work with the threads that started
  // when there is at least one; such work also starts no more threads than
  // a limited address space leaves room for (thread_budget.h).
  OrderedWork(std::size_t count, unsigned workers, std::size_t window, WorkerJob job,
              bool fewer_threads_allowed = false, WaitingLimit limit = {})
      : count_(count),
        window_(std::clamp<std::size_t>(window, 1, std::max<std::size_t>(count, 1))),
        job_(std::move(job)),
        limit_(std::move(limit)),
        slots_(window_) {
    std::size_t threads = std::max<std::size_t>(1, std::min<std::size_t>(workers, count));
    if (fewer_threads_allowed) threads = core::ThreadsTheAddressSpaceAllows(threads);
    threads_.reserve(threads);
    const core::SignalsBlockedForNewThreads no_signals_for_workers;
    try {
      for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Work(i); });
    } catch (const std::system_error&) {
      if (!fewer_threads_allowed || threads_.empty()) {
        Stop();
        throw;
      }
    } catch (...) {
      Stop();
      throw;
    }
  }

  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  ~OrderedWork() { Stop(); }

  // The threads that run the jobs.
  std::size_t threads() const { return threads_.size(); }

  // Waits for the next result in order. False once every result was taken or
  // the work was stopped. A job's exception is rethrown here, in its place.
  bool Next(Result& result) {
    return Next(result, std::chrono::hours(24), [] {});
  }

  // The same, calling `waiting` on this thread every `interval` for as long
  // as the next result is not ready; an exception from it passes on.
  bool Next(Result& result, std::chrono::milliseconds interval,
            const std::function<void()>& waiting) {
    Slot slot;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto ready = [this] { return stopped_ || taken_ == count_ || SlotOf(taken_).ready; };
      while (!made_.wait_for(lock, interval, ready)) {
        lock.unlock();
        waiting();
        lock.lock();
      }
      if (stopped_ || taken_ == count_) return false;
      slot = std::move(SlotOf(taken_));
      SlotOf(taken_) = Slot{};
      ++taken_;
      waiting_weight_ -= slot.weight;
    }
    // One slot came free: one worker may go on, or as many as the weight
    // that went lets.
    if (slot.weight == 0) {
      room_.notify_one();
    } else {
      room_.notify_all();
    }
    if (slot.error != nullptr) std::rethrow_exception(slot.error);
    result = std::move(*slot.result);
    return true;
  }

  // Lets the workers finish the jobs they are on, starts no other and waits
  // for them. Next() returns false from then on. Not for a job to call.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    made_.notify_all();
    room_.notify_all();
    std::lock_guard<std::mutex> joining(join_mutex_);
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  struct Slot {
    bool ready = false;
    std::optional<Result> result;
    std::exception_ptr error;
    std::size_t weight = 0;
  };

  // A job may start while the window has room and the waiting results weigh
  // less than the limit; the job that the consumer waits for always may.
  bool MayStartAJob() const {
    return started_ < taken_ + window_ && (waiting_weight_ < limit_.most || started_ == taken_);
  }

  Slot& SlotOf(std::size_t index) { return slots_[index % window_]; }

  void Work(std::size_t worker) {
    // Throwing needs memory of the thread's own, which the C++ runtime takes
    // on the thread's first throw and without which the process ends: taken
    // here, before any job, a job that runs out of memory can still throw.
    static_cast<void>(std::uncaught_exceptions());
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return stopped_ || started_ == count_ || MayStartAJob(); });
        if (stopped_ || started_ == count_) return;
        index = started_++;
      }
      Slot made = Run(index, worker);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        made.ready = true;
        waiting_weight_ += made.weight;
        SlotOf(index) = std::move(made);
      }
      made_.notify_all();
    }
  }

  Slot Run(std::size_t index, std::size_t worker) {
    Slot slot;
    try {
      slot.result.emplace(job_(index, worker));
      if (limit_.weigh) slot.weight = limit_.weigh(*slot.result);
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
      // A thread being cancelled unwinds through here; it must go on.
      throw;
#endif
    } catch (...) {
      slot.error = std::current_exception();
    }
    return slot;
  }

  const std::size_t count_;
  const std::size_t window_;
  const WorkerJob job_;
  const WaitingLimit limit_;
  std::mutex mutex_;
  std::condition_variable made_;  // a result is ready, or the work stopped
  std::condition_variable room_;  // the consumer took one, or the work stopped
  std::vector<Slot> slots_;       // result i in slot i % window_
  std::size_t started_ = 0;
  std::size_t taken_ = 0;
  std::size_t waiting_weight_ = 0;  // of the results made and not taken
  bool stopped_ = false;
  std::mutex join_mutex_;
  std::vector<std::thread> threads_;
};

// What fill(begin, end, items) appends for the indices in [begin, end), for
// all of [0, count) in parts of `part_size`, the parts on up to `threads`
// threads, the items in index order. A count of one part, or a system that
// starts no thread, leaves it all to the calling thread.
template <typename Item>
std::vector<Item> ItemsInParts(
    std::size_t count, std::size_t part_size, unsigned threads,
    const std::function<void(std::size_t begin, std::size_t end, std::vector<Item>& items)>& fill) {
  std::vector<Item> items;
  items.reserve(count);
  const std::size_t parts = (count + part_size - 1) / part_size;
  std::unique_ptr<OrderedWork<std::vector<Item>>> work;
  if (parts > 1 && threads > 1) {
    try {
      work = std::make_unique<OrderedWork<std::vector<Item>>>(
          parts, threads, parts,
          [&](std::size_t part) {
            std::vector<Item> made;
            fill(part * part_size, std::min(count, (part + 1) * part_size), made);
            return made;
          },
          true);
    } catch (const std::system_error&) {
    }
  }
  if (!work) {
    fill(0, count, items);
    return items;
  }
  std::vector<Item> made;
  while (work->Next(made)) items.insert(items.end(), made.begin(), made.end());
  return items;
}

}  // namespace quorin
