/*
 * Checks the order, failure handling and shutdown of ThreadPool. Tasks may be queued before start,
 * and each test puts its pool in an inner block, so that the pool's destructor has finished before
 * results are read. Variables the tasks capture by reference are declared outside that block and
 * outlive the workers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "thread_pool.h"

namespace lumivex {
namespace {

TEST(ThreadPool, OneWorkerRunsTasksQueuedBeforeStartInQueueOrder) {
  std::vector<int> order;
  {
    ThreadPool pool;
    // The vector needs no lock: a single worker appends to it, and the test reads it only once the
    // pool is gone.
    for (int i = 0; i < 50; ++i) pool.enqueue([&order, i] { order.push_back(i); });
    pool.start(1);
  }
  std::vector<int> expected(50);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

TEST(ThreadPool, ThrowingTaskLeavesItsWorkerRunning) {
  std::future<void> failed;
  std::future<void> later;
  bool later_ran = false;
  {
    ThreadPool pool;
    failed = pool.enqueue([] { throw std::runtime_error("task failed"); });
    // Queued behind the throwing task for the same single worker, so it can run only if that
    // worker survives.
    later = pool.enqueue([&later_ran] { later_ran = true; });
    pool.start(1);
  }
  EXPECT_TRUE(later_ran);
  EXPECT_NO_THROW(later.get());
  try {
    failed.get();
    FAIL() << "the task's exception did not reach its future";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task failed");
  }
}

TEST(ThreadPool, WithoutWorkersNoTaskRunsAndTheirFuturesAreBroken) {
  std::atomic<int> runs{0};
  std::future<void> pending;
  {
    ThreadPool pool;
    // Dropping a task that never ran destroys its promise side, which is what turns the waiting
    // future into a broken_promise error.
    pending = pool.enqueue([&runs] { ++runs; });
    pool.enqueue([&runs] { ++runs; });
  }
  EXPECT_EQ(runs, 0);
  try {
    pending.get();
    FAIL() << "a task that never ran reported success";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

// Slow tasks, some queued while the workers already run: the destructor
// must still wait for every one of them.
TEST(ThreadPool, DestructorReturnsOnlyAfterEveryQueuedTaskHasRun) {
  constexpr int kTasks = 200;
  std::atomic<int> finished{0};
  auto slow_task = [&finished] {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ++finished;
  };
  {
    ThreadPool pool;
    for (int i = 0; i < kTasks / 2; ++i) pool.enqueue(slow_task);
    pool.start(4);
    // The 200 tasks need at least 10 ms on four workers, so the destructor normally starts with
    // work still queued.
    for (int i = 0; i < kTasks / 2; ++i) pool.enqueue(slow_task);
  }
  EXPECT_EQ(finished, kTasks);
}

}  // namespace
}  // namespace lumivex
