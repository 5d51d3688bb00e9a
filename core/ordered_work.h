#pragma once

// Work on several threads whose results one consumer takes in order, as they
// come: job(i) runs for each i below `count`, and Next() hands back job(0),
// job(1), ... Workers run at most `window` results ahead of the consumer, so
// however many jobs there are, only that many results wait in memory; a
// limit on what the waiting results weigh together (their bytes) can hold
// them back sooner, and a budget on what the jobs take from their start
// until the consumer has their result (the memory their input needs) holds
// back the start of the next job. A forked child has none of the threads:
// there Next() throws, and the work is left alone.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "core/interruption.h"
#include "core/process_bound.h"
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

  // A job takes `cost(index)` of `most` from before it starts until the
  // consumer has taken its result; the jobs take their shares in index
  // order, and a job starts only when its share fits beside those taken,
  // or alone. `cost` runs on the worker, for one job at a time and without
  // the lock that the consumer takes; without it nothing costs anything.
  struct Budget {
    std::size_t most = std::numeric_limits<std::size_t>::max();
    std::function<std::size_t(std::size_t index)> cost;
  };

  // The consumer wakes once `run` results in a row are ready for it, or once
  // a worker waits for it or has ended, or at the latest `delay` after its
  // next result is ready, and then takes every result that is ready without
  // waiting again. A run of 1 wakes it for each result.
  struct Gathering {
    std::size_t run = 1;
    std::chrono::milliseconds delay{5};
  };

  // What Next() throws in a forked child.
  struct Forked : std::runtime_error {
    Forked()
        : std::runtime_error(
              "this work was started in the parent process, before fork; its threads are "
              "there") {}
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
              bool fewer_threads_allowed = false, WaitingLimit limit = {}, Budget budget = {},
              Gathering gathering = {})
      : count_(count),
        window_(std::clamp<std::size_t>(window, 1, std::max<std::size_t>(count, 1))),
        job_(std::move(job)),
        limit_(std::move(limit)),
        budget_(std::move(budget)),
        run_(std::clamp<std::size_t>(gathering.run, 1, window_)),
        gathering_delay_(gathering.delay),
        shared_(window_) {
    std::size_t threads = std::max<std::size_t>(1, std::min<std::size_t>(workers, count));
    if (fewer_threads_allowed) threads = core::ThreadsTheAddressSpaceAllows(threads);
    shared_->threads.reserve(threads);
    const core::SignalsBlockedForNewThreads no_signals_for_workers;
    try {
      for (std::size_t i = 0; i < threads; ++i) {
        shared_->threads.emplace_back([this, i] { Work(i); });
      }
    } catch (const std::system_error&) {
      if (!fewer_threads_allowed || shared_->threads.empty()) {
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
  std::size_t threads() const { return shared_->threads.size(); }

  // Waits for the next result in order. False once every result was taken or
  // the work was stopped. A job's exception is rethrown here, in its place.
  bool Next(Result& result) {
    return Next(result, std::chrono::hours(24), [] {});
  }

  // The same, calling `waiting` on this thread every `interval` for as long
  // as it waits; an exception from it passes on.
  bool Next(Result& result, std::chrono::milliseconds interval,
            const std::function<void()>& waiting) {
    if (!shared_.InItsProcess()) throw Forked();
    Shared& shared = shared_.get();
    Slot slot;
    {
      std::unique_lock<std::mutex> lock(shared.mutex);
      const auto due = [this] { return ConsumerIsDue(); };
      const bool gathers = run_ > 1;
      auto last_call = std::chrono::steady_clock::now();
      while (!due()) {
        if (shared.made.wait_for(lock, gathers ? std::min(interval, gathering_delay_) : interval,
                                 due)) {
          break;
        }
        // A ready result has waited long enough for the others of its run.
        if (gathers && SlotOf(taken_).ready) break;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_call < interval) continue;
        last_call = now;
        lock.unlock();
        waiting();
        // `waiting` may have forked: the lock and the workers stayed behind.
        if (!shared_.InItsProcess()) throw Forked();
        lock.lock();
      }
      if (stopped_ || taken_ == count_) return false;
      if (taken_ >= drain_until_) drain_until_ = taken_ + ReadyRun();
      slot = std::move(SlotOf(taken_));
      SlotOf(taken_) = Slot{};
      ++taken_;
      waiting_weight_ -= slot.weight;
      spent_ -= slot.cost;
    }
    // One slot came free: one worker may go on, or as many as the weight
    // that went lets.
    if (slot.weight == 0) {
      shared.room.notify_one();
    } else {
      shared.room.notify_all();
    }
    if (slot.cost != 0) shared.budget.notify_all();
    if (slot.error != nullptr) std::rethrow_exception(slot.error);
    result = std::move(*slot.result);
    return true;
  }

  // Starts no other job, ends the jobs that the workers are on at their
  // next check for an interruption (core/interruption.h: a long read of a
  // file stops within some milliseconds), and waits for the workers. Next()
  // returns false from then on. Not for a job to call. In a forked child it
  // does nothing.
  void Stop() {
    if (!shared_.InItsProcess()) return;
    Shared& shared = shared_.get();
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      stopped_ = true;
      stopping_.store(true, std::memory_order_relaxed);
    }
    shared.made.notify_all();
    shared.room.notify_all();
    shared.budget.notify_all();
    std::lock_guard<std::mutex> joining(shared.join_mutex);
    for (std::thread& thread : shared.threads) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  struct Slot {
    bool ready = false;
    std::optional<Result> result;
    std::exception_ptr error;
    std::size_t weight = 0;
    std::size_t cost = 0;  // of the budget
  };

  // What the threads share, which a forked child leaves alone.
  struct Shared {
    explicit Shared(std::size_t window) : slots(window) {}
    std::mutex mutex;
    std::condition_variable made;    // a result is ready, or the work stopped
    std::condition_variable room;    // the consumer took one, or the work stopped
    std::condition_variable budget;  // a share was taken or given back
    std::mutex claim_mutex;          // held from a job's claim until it has its share
    std::vector<Slot> slots;         // result i in slot i % window_
    std::mutex join_mutex;
    std::vector<std::thread> threads;
  };

  // A job may start while the window has room and the waiting results weigh
  // less than the limit; the job that the consumer waits for always may.
  bool MayStartAJob() const {
    return started_ < taken_ + window_ && (waiting_weight_ < limit_.most || started_ == taken_);
  }

  Slot& SlotOf(std::size_t index) { return shared_->slots[index % window_]; }

  // How many results in a row from the consumer's next are ready, up to run_.
  std::size_t ReadyRun() {
    std::size_t ready = 0;
    while (ready < run_ && taken_ + ready < count_ && SlotOf(taken_ + ready).ready) ++ready;
    return ready;
  }

  // Whether the consumer goes on: the work is over, or its next result is
  // ready and it is taking a run, or a run is ready, or a worker waits for
  // it or has ended (the run may then grow no further). Under the lock.
  bool ConsumerIsDue() {
    if (stopped_ || taken_ == count_) return true;
    if (!SlotOf(taken_).ready) return false;
    return taken_ < drain_until_ || idle_workers_ > 0 ||
           ReadyRun() >= std::min(run_, count_ - taken_);
  }

  // A worker that is about to wait, or ends, leaves the consumer a run as it
  // stands. Under the lock.
  void BecomeIdle(Shared& shared) {
    ++idle_workers_;
    if (ConsumerIsDue()) shared.made.notify_all();
  }

  // Waits until the job just claimed may take its share of the budget, and
  // takes it; false when the work stopped meanwhile. Only the holder of the
  // claim waits here.
  bool TakeShare(std::size_t cost) {
    Shared& shared = shared_.get();
    std::unique_lock<std::mutex> lock(shared.mutex);
    const auto fits = [&] {
      return stopped_ || spent_ == 0 || cost <= budget_.most - std::min(spent_, budget_.most);
    };
    if (!fits()) {
      BecomeIdle(shared);
      shared.budget.wait(lock, fits);
      --idle_workers_;
    }
    if (stopped_) return false;
    spent_ += cost;
    return true;
  }

  std::size_t CostOf(std::size_t index) {
    if (!budget_.cost) return 0;
    try {
      return budget_.cost(index);
    } catch (...) {
      return 0;
    }
  }

  void Work(std::size_t worker) {
    // Throwing needs memory of the thread's own, which the C++ runtime takes
    // on the thread's first throw and without which the process ends: taken
    // here, before any job, a job that runs out of memory can still throw.
    static_cast<void>(std::uncaught_exceptions());
    Shared& shared = shared_.get();
    for (;;) {
      std::size_t index = 0;
      std::size_t cost = 0;
      {
        // With a budget, a job is claimed, costed and given its share by
        // one worker at a time: the shares go in index order, and a worker
        // that claimed the next job behind another would otherwise sleep
        // until that one's share was taken, and wake for every share taken
        // before it.
        std::unique_lock<std::mutex> claiming(shared.claim_mutex, std::defer_lock);
        if (budget_.cost) claiming.lock();
        {
          std::unique_lock<std::mutex> lock(shared.mutex);
          const auto may_go_on = [this] {
            return stopped_ || started_ == count_ || MayStartAJob();
          };
          if (!may_go_on()) {
            BecomeIdle(shared);
            shared.room.wait(lock, may_go_on);
            --idle_workers_;
          }
          if (stopped_ || started_ == count_) {
            BecomeIdle(shared);
            return;
          }
          index = started_++;
        }
        cost = CostOf(index);
        if (budget_.cost && !TakeShare(cost)) return;
      }
      Slot made = Run(index, worker);
      made.cost = cost;
      bool due = false;
      {
        std::lock_guard<std::mutex> lock(shared.mutex);
        made.ready = true;
        waiting_weight_ += made.weight;
        SlotOf(index) = std::move(made);
        due = ConsumerIsDue();
      }
      // A result made ahead of the consumer's next, or short of a run, is
      // found when the consumer wakes: waking it for that would only put it
      // back to sleep.
      if (due) shared.made.notify_all();
    }
  }

  Slot Run(std::size_t index, std::size_t worker) {
    Slot slot;
    try {
      // A job that Stop() ends has no consumer left for its result.
      const core::InterruptionCheck stopped(kStopCheckInterval, [this] {
        if (stopping_.load(std::memory_order_relaxed)) throw Stopped();
      });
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

  // What ends a job when the work stops.
  struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("the work was stopped") {}
  };
  static constexpr std::chrono::milliseconds kStopCheckInterval{10};

  const std::size_t count_;
  const std::size_t window_;
  const WorkerJob job_;
  const WaitingLimit limit_;
  const Budget budget_;
  const std::size_t run_;
  const std::chrono::milliseconds gathering_delay_;
  core::ProcessBound<Shared> shared_;
  std::size_t started_ = 0;
  std::size_t taken_ = 0;
  std::size_t waiting_weight_ = 0;  // of the results made and not taken
  std::size_t spent_ = 0;           // of the budget, by the jobs not taken
  std::size_t drain_until_ = 0;     // the consumer takes the results before this without waiting
  std::size_t idle_workers_ = 0;    // waiting for the consumer or the budget, or ended
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};  // stopped_, for the jobs to look at without the lock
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
