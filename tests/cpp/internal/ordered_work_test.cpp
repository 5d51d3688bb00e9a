// Work on several threads handed back in order, a bounded window ahead.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/interruption.h"
#include "core/ordered_work.h"

namespace {

using quorin::OrderedWork;

template <typename Result>
std::vector<Result> Drained(OrderedWork<Result>& work) {
  std::vector<Result> got;
  Result value{};
  while (work.Next(value)) got.push_back(value);
  return got;
}

TEST(OrderedWork, ResultsComeInIndexOrder) {
  OrderedWork<std::size_t> work(500, 8, 16, [](std::size_t index) {
    if (index % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return index * 3;
  });
  const std::vector<std::size_t> got = Drained(work);
  ASSERT_EQ(got.size(), 500u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i * 3);
}

// Consumers on several threads share the results: each is taken once, each
// thread takes them in increasing order, and no thread waits for a result
// that another took while a later one is ready.
TEST(OrderedWork, ConsumersOnSeveralThreadsTakeEachResultOnce) {
  constexpr std::size_t kJobs = 2000;
  OrderedWork<std::size_t> work(kJobs, 4, 8, [](std::size_t index) {
    if (index % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    return index;
  });
  std::vector<std::vector<std::size_t>> taken(4);
  std::vector<std::thread> consumers;
  for (auto& mine : taken) consumers.emplace_back([&work, &mine] { mine = Drained(work); });
  for (std::thread& consumer : consumers) consumer.join();
  std::vector<std::size_t> all;
  for (const auto& mine : taken) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kJobs);
  for (std::size_t i = 0; i < kJobs; ++i) EXPECT_EQ(all[i], i);
}

// A window given wider than the jobs, as a large worker count makes it, holds
// a slot per job and no more.
TEST(OrderedWork, AWindowWiderThanTheJobsTakesASlotPerJob) {
  OrderedWork<std::size_t> work(3, 2, std::numeric_limits<std::size_t>::max(),
                                [](std::size_t index) { return index + 10; });
  std::vector<std::size_t> got;
  std::size_t value = 0;
  while (work.Next(value)) got.push_back(value);
  EXPECT_EQ(got, (std::vector<std::size_t>{10, 11, 12}));
}

TEST(OrderedWork, WorkersRunNoFurtherAheadThanTheWindow) {
  std::atomic<std::size_t> started{0};
  OrderedWork<int> work(1000, 4, 6, [&started](std::size_t) {
    ++started;
    return 0;
  });
  while (started.load() < 6) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started.load(), 6u);
  int value = 0;
  ASSERT_TRUE(work.Next(value));
  while (started.load() < 7) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(started.load(), 7u);
}

// Results of weight 10 with a limit of 25: once three wait, no job starts but
// those already running, however wide the window.
TEST(OrderedWork, WaitingResultsHoldBackFurtherJobsByTheirWeight) {
  std::atomic<std::size_t> started{0};
  OrderedWork<std::size_t>::WaitingLimit limit{25, [](const std::size_t&) { return 10; }};
  OrderedWork<std::size_t> work(
      100, 4, 100,
      [&started](std::size_t index, std::size_t) {
        ++started;
        return index;
      },
      false, limit);
  while (started.load() < 3) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(started.load(), 3u);
  EXPECT_LE(started.load(), 3u + 4u);
  const std::vector<std::size_t> got = Drained(work);
  ASSERT_EQ(got.size(), 100u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i);
}

// A result that alone weighs more than the limit still comes, one at a time.
TEST(OrderedWork, AResultHeavierThanTheLimitStillComes) {
  OrderedWork<std::size_t>::WaitingLimit limit{5, [](const std::size_t&) { return 100; }};
  OrderedWork<std::size_t> work(
      20, 3, 8, [](std::size_t index, std::size_t) { return index * 2; }, false, limit);
  const std::vector<std::size_t> got = Drained(work);
  ASSERT_EQ(got.size(), 20u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i * 2);
}

// Costs 10, 10, 100, 10, 10 within a budget of 35, the consumer slow: the
// jobs take their shares in order, the costly one waits until it is alone,
// and those after it wait until it is taken.
TEST(OrderedWork, TheBudgetHoldsJobsBackFromTheirStartUntilTheirResultIsTaken) {
  const std::vector<std::size_t> costs{10, 10, 100, 10, 10};
  std::atomic<std::size_t> started{0};
  OrderedWork<std::size_t>::Budget budget{35, [&costs](std::size_t index) { return costs[index]; }};
  OrderedWork<std::size_t> work(
      costs.size(), 4, 100,
      [&started](std::size_t index, std::size_t) {
        ++started;
        return index;
      },
      false, {}, budget);
  const auto settled = [&started] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return started.load();
  };
  std::size_t value = 0;
  EXPECT_EQ(settled(), 2u);
  const std::size_t started_after_taking[] = {2, 3, 5};
  for (std::size_t taken = 0; taken < 3; ++taken) {
    ASSERT_TRUE(work.Next(value));
    EXPECT_EQ(value, taken);
    EXPECT_EQ(settled(), started_after_taking[taken]) << "after taking result " << taken;
  }
  EXPECT_EQ(Drained(work), (std::vector<std::size_t>{3, 4}));
}

// Many jobs on many workers, their costs read without the lock, often more
// than once when workers race for the same job: whenever a job starts, the
// shares of the jobs started and not yet taken fit in the budget (or the job
// is alone), and every result comes once, in order. The consumer announces
// a take before it makes it, so that the shares counted here are never more
// than those held.
TEST(OrderedWork, SharesTakenAsJobsAreClaimedStayWithinTheBudget) {
  constexpr std::size_t kJobs = 3000;
  constexpr std::size_t kBudget = 100;
  const auto cost_of = [](std::size_t index) { return 5 + (index * 37 % 11) * 9; };
  for (const unsigned workers : {2u, 8u}) {
    std::atomic<std::size_t> announced_taken{0};
    std::atomic<std::size_t> reads{0};
    std::atomic<std::size_t> over_budget{0};
    OrderedWork<std::size_t>::Budget budget{kBudget, [&](std::size_t index) {
                                              ++reads;
                                              return cost_of(index);
                                            }};
    OrderedWork<std::size_t> work(
        kJobs, workers, kJobs,
        [&](std::size_t index, std::size_t) {
          std::size_t held = 0;
          for (std::size_t i = announced_taken.load(); i <= index; ++i) held += cost_of(i);
          if (held > kBudget && held != cost_of(index)) ++over_budget;
          return index;
        },
        false, {}, budget);
    std::size_t value = 0;
    for (std::size_t taken = 0; taken < kJobs; ++taken) {
      announced_taken = taken + 1;
      ASSERT_TRUE(work.Next(value));
      ASSERT_EQ(value, taken);
    }
    EXPECT_FALSE(work.Next(value));
    EXPECT_EQ(over_budget.load(), 0u) << workers << " workers";
    EXPECT_GE(reads.load(), kJobs);
  }
}

// A consumer that takes the results in runs still gets every one, in order,
// whether the run fills, a worker waits for the window or the budget, or
// the work ends short of a run.
TEST(OrderedWork, ResultsTakenInRunsComeInOrder) {
  struct Case {
    unsigned workers;
    std::size_t window;
    std::size_t budget;  // of 10 a job; 0 for none
  };
  const Case cases[] = {{1, 64, 0}, {4, 64, 0}, {1, 5, 0}, {4, 64, 30}, {8, 200, 100}};
  for (const Case& c : cases) {
    OrderedWork<std::size_t>::Budget budget;
    if (c.budget != 0) budget = {c.budget, [](std::size_t) { return std::size_t{10}; }};
    OrderedWork<std::size_t> work(1003, c.workers, c.window,
                                  [](std::size_t index, std::size_t) {
                                    if (index % 97 == 0)
                                      std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                    return index * 2;
                                  },
                                  false, {}, budget, {16, std::chrono::milliseconds(5)});
    const std::vector<std::size_t> got = Drained(work);
    ASSERT_EQ(got.size(), 1003u) << c.workers << " workers, window " << c.window;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i * 2);
  }
}

// A ready result is not held back for the rest of its run: the consumer
// takes it while the next job cannot end before the consumer has it.
TEST(OrderedWork, AReadyResultIsTakenWithoutItsRun) {
  std::atomic<bool> first_taken{false};
  std::atomic<bool> second_gave_up{false};
  OrderedWork<std::size_t> work(3, 1, 8,
                                [&](std::size_t index, std::size_t) {
                                  if (index == 1) {
                                    const auto deadline =
                                        std::chrono::steady_clock::now() + std::chrono::seconds(10);
                                    while (!first_taken.load()) {
                                      if (std::chrono::steady_clock::now() > deadline) {
                                        second_gave_up = true;
                                        break;
                                      }
                                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                    }
                                  }
                                  return index;
                                },
                                false, {}, {}, {8, std::chrono::milliseconds(5)});
  std::size_t value = 9;
  ASSERT_TRUE(work.Next(value));
  first_taken = true;
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(Drained(work), (std::vector<std::size_t>{1, 2}));
  EXPECT_FALSE(second_gave_up.load());
}

// A child forked while the work runs has none of its threads: there Next()
// says so instead of waiting for good, also when the fork came from the
// consumer's own call-back, and the work is dropped without a wait.
TEST(OrderedWork, AForkedChildNeitherWaitsForTheWorkersNorJoinsThem) {
  for (const bool from_call_back : {false, true}) {
    std::atomic<bool> release{false};
    auto work = std::make_unique<OrderedWork<int>>(8, 3, 8, [&release](std::size_t) {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 1;
    });
    pid_t child = -1;
    bool forked = false;
    const auto in_child = [&work] {
      ::alarm(20);  // a hang fails the test instead of holding it up
      int value = 0;
      bool said_so = false;
      try {
        work->Next(value);
      } catch (const OrderedWork<int>::Forked&) {
        said_so = true;
      }
      work.reset();
      ::_exit(said_so ? 0 : 1);
    };
    if (from_call_back) {
      int value = 0;
      try {
        work->Next(value, std::chrono::milliseconds(1), [&] {
          if (forked) return;
          forked = true;
          child = ::fork();
          if (child == 0) {
            ::alarm(20);
          } else {
            release.store(true);
          }
        });
      } catch (const OrderedWork<int>::Forked&) {
        ::_exit(child == 0 ? 0 : 1);
      } catch (...) {
        if (child == 0) ::_exit(1);
        throw;
      }
      if (child == 0) ::_exit(1);
    } else {
      child = ::fork();
      if (child == 0) in_child();
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "from_call_back " << from_call_back;
    release.store(true);
  }
}

// Ctrl-C must reach the application's thread, never a worker; a fault in a
// worker's own code still reaches its handler.
TEST(OrderedWork, WorkersBlockAsynchronousSignalsAndTheCallerKeepsItsMask) {
  // The caller's own mask, known whatever the test was started with.
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, SIGUSR2);
  sigset_t original;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &own, &original), 0);
  OrderedWork<sigset_t> work(3, 2, 3, [](std::size_t) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return mask;
  });
  for (const sigset_t& mask : Drained(work)) {
    for (const int blocked : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGCHLD}) {
      EXPECT_TRUE(sigismember(&mask, blocked)) << blocked;
    }
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
      EXPECT_FALSE(sigismember(&mask, fault)) << fault;
    }
  }
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &original, &after), 0);
  for (int signal = 1; signal < SIGRTMIN; ++signal) {
    EXPECT_EQ(sigismember(&after, signal), signal == SIGUSR2 ? 1 : 0) << signal;
  }
}

TEST(ItemsInParts, GivesEveryIndexOnceInOrderWhateverTheParts) {
  struct Case {
    std::size_t count;
    std::size_t part_size;
    unsigned threads;
  };
  for (const Case& c : {Case{0, 4, 4}, Case{3, 4, 4}, Case{4, 4, 4}, Case{1001, 7, 5},
                        Case{1000, 10, 1}, Case{64, 1, 16}}) {
    const std::vector<std::size_t> items = quorin::ItemsInParts<std::size_t>(
        c.count, c.part_size, c.threads,
        [](std::size_t begin, std::size_t end, std::vector<std::size_t>& made) {
          for (std::size_t i = begin; i < end; ++i) made.push_back(i * 2);
        });
    ASSERT_EQ(items.size(), c.count) << c.count << " in parts of " << c.part_size;
    for (std::size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i], i * 2);
  }
}

TEST(OrderedWork, AJobsExceptionComesInItsPlace) {
  OrderedWork<std::size_t> work(5, 3, 4, [](std::size_t index) {
    if (index == 2) throw std::runtime_error("job 2");
    return index;
  });
  std::size_t value = 0;
  ASSERT_TRUE(work.Next(value));
  ASSERT_TRUE(work.Next(value));
  EXPECT_THROW(work.Next(value), std::runtime_error);
  ASSERT_TRUE(work.Next(value));
  EXPECT_EQ(value, 3u);
}

TEST(OrderedWork, StopEndsTheWorkAtOnce) {
  std::atomic<std::size_t> started{0};
  OrderedWork<int> work(1'000'000, 8, 16, [&started](std::size_t) {
    ++started;
    return 0;
  });
  int value = 0;
  ASSERT_TRUE(work.Next(value));
  work.Stop();
  EXPECT_FALSE(work.Next(value));
  EXPECT_LE(started.load(), 1u + 16u);
  work.Stop();
}

// A job that is long reading (a file of gigabytes) stops with the work: the
// reading's checks for an interruption end it, so that Stop() (a caller's
// Ctrl-C, an iterator closed) need not wait for the whole file.
TEST(OrderedWork, StopEndsTheJobsBeingRunAtTheirNextCheck) {
  std::atomic<std::size_t> running{0};
  std::atomic<std::size_t> cut_short{0};
  OrderedWork<int> work(4, 2, 4, [&](std::size_t) {
    ++running;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    try {
      while (std::chrono::steady_clock::now() < give_up) quorin::core::CheckForInterruption();
    } catch (...) {
      ++cut_short;
      throw;
    }
    return 0;
  });
  while (running.load() < 2) std::this_thread::yield();
  work.Stop();
  EXPECT_EQ(cut_short.load(), 2u);
  int value = 0;
  EXPECT_FALSE(work.Next(value));
}

TEST(OrderedWork, NoJobsGiveNoResults) {
  OrderedWork<int> work(0, 4, 8, [](std::size_t) -> int { throw std::logic_error("no job"); });
  int value = 0;
  EXPECT_FALSE(work.Next(value));
}

// While a result is not ready, the consumer is called back on its own thread
// (to report progress, to look for an interrupt); its exception passes on.
TEST(OrderedWork, TheConsumerIsCalledBackWhileItWaits) {
  // Job i ends once the consumer has let i + 1 jobs end.
  std::atomic<std::size_t> released{0};
  OrderedWork<std::size_t> work(2, 1, 2, [&released](std::size_t index) {
    while (released.load() <= index) std::this_thread::yield();
    return index;
  });
  const std::thread::id consumer = std::this_thread::get_id();
  std::size_t calls = 0;
  std::size_t value = 9;
  ASSERT_TRUE(work.Next(value, std::chrono::milliseconds(1), [&] {
    EXPECT_EQ(std::this_thread::get_id(), consumer);
    if (++calls == 3) released.store(1);
  }));
  EXPECT_EQ(value, 0u);
  EXPECT_GE(calls, 3u);
  EXPECT_THROW(work.Next(value, std::chrono::milliseconds(1),
                         [&] {
                           released.store(2);
                           throw std::runtime_error("interrupted");
                         }),
               std::runtime_error);
}

}  // namespace
