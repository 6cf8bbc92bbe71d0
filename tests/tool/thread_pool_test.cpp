// The tool's thread pool: every task runs once, a waiting thread runs queued
// work itself, so tasks that wait for tasks finish even with no worker.
#include "thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "platform.h"

namespace sgitool {
namespace {

class ThreadPoolTest : public testing::TestWithParam<unsigned> {};

TEST_P(ThreadPoolTest, EveryTaskRunsOnce) {
  ThreadPool pool(GetParam());
  EXPECT_GE(pool.Threads(), 1u);
  // 0: as many as the processors the process may use.
  EXPECT_LE(pool.Threads(), GetParam() == 0 ? ProcessorCount() : GetParam());
  std::vector<std::atomic<int>> runs(500);
  std::vector<ThreadPool::TaskPtr> tasks;
  for (auto& r : runs) tasks.push_back(pool.Submit([&r] { ++r; }));
  // Waited for out of order: some are taken here, some by workers.
  for (size_t i = tasks.size(); i-- > 0;) pool.Wait(tasks[i]);
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
}

// Each outer task submits inner ones and waits for them, as a batch's file
// waits for its stripes: with every thread busy with an outer task, the
// inner ones must still be run (by their waiter).
TEST_P(ThreadPoolTest, TasksWaitingForTasksFinish) {
  ThreadPool pool(GetParam());
  std::atomic<int> inner{0};
  std::vector<ThreadPool::TaskPtr> outer;
  for (int i = 0; i < 2 * 16; ++i) {
    outer.push_back(pool.Submit([&pool, &inner] {
      std::vector<ThreadPool::TaskPtr> mine;
      for (int k = 0; k < 8; ++k) mine.push_back(pool.Submit([&inner] { ++inner; }));
      for (const auto& task : mine) pool.Wait(task);
    }));
  }
  for (const auto& task : outer) pool.Wait(task);
  EXPECT_EQ(inner.load(), 2 * 16 * 8);
}

TEST_P(ThreadPoolTest, WaitRethrowsWhatTheTaskThrew) {
  ThreadPool pool(GetParam());
  auto task = pool.Submit([] { throw std::runtime_error("stripe"); });
  EXPECT_THROW(pool.Wait(task), std::runtime_error);
  // The pool goes on.
  bool ran = false;
  auto next = pool.Submit([&ran] { ran = true; });
  pool.Wait(next);
  EXPECT_TRUE(ran);
}

// Tasks nobody waits for still run before the pool is gone.
TEST_P(ThreadPoolTest, UnwaitedTasksRunBeforeDestruction) {
  std::atomic<int> runs{0};
  {
    ThreadPool pool(GetParam());
    for (int i = 0; i < 100; ++i) pool.Submit([&runs] { ++runs; });
  }
  EXPECT_EQ(runs.load(), 100);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadPoolTest, testing::Values(0u, 1u, 2u, 8u),
                         [](const testing::TestParamInfo<unsigned>& param) {
                           return std::to_string(param.param);
                         });

}  // namespace
}  // namespace sgitool
