// One object per thread under a thread key, and how many threads a limited
// address space leaves room for.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "core/per_thread.h"
#include "core/thread_budget.h"

namespace {

std::atomic<int> live_counters{0};

struct Counter {
  Counter() { ++live_counters; }
  ~Counter() { --live_counters; }
  int value = 0;
};

using CounterOfThread = quorin::core::PerThread<Counter>;

TEST(PerThread, EachThreadHasItsOwnObjectUntilItEnds) {
  Counter* mine = CounterOfThread::FindOrMake();
  ASSERT_NE(mine, nullptr);
  mine->value = 1;
  EXPECT_EQ(CounterOfThread::Find(), mine);
  const int before = live_counters;
  std::thread([mine, before] {
    EXPECT_EQ(CounterOfThread::Find(), nullptr);
    Counter* theirs = CounterOfThread::FindOrMake();
    ASSERT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(theirs->value, 0);
    EXPECT_EQ(live_counters, before + 1);
  }).join();
  EXPECT_EQ(live_counters, before);
  EXPECT_EQ(CounterOfThread::Find()->value, 1);
}

TEST(ThreadBudget, WithoutALimitEveryThreadIsAllowed) {
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "the address space is limited here";
  EXPECT_EQ(quorin::core::ThreadsTheAddressSpaceAllows(300), 300u);
}

// In a child, whose limit does not bind the test program.
TEST(ThreadBudget, ALimitedAddressSpaceAllowsFewButAlwaysOne) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 400 MB more than the child has mapped: room for two threads' stacks
    // and arenas in half of it.
    FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) ::_exit(10);
    std::fclose(statm);
    struct rlimit tight {};
    tight.rlim_cur = tight.rlim_max = pages * ::sysconf(_SC_PAGESIZE) + (std::size_t{400} << 20);
    if (::setrlimit(RLIMIT_AS, &tight) != 0) ::_exit(11);
    const std::size_t allowed = quorin::core::ThreadsTheAddressSpaceAllows(300);
    ::_exit(allowed >= 1 && allowed <= 3 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
