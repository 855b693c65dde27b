#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

namespace lumivex {

// A first-in first-out queue of tasks run by workers started with start().
// An empty task is the stop signal; the destructor queues one per worker
// behind everything else, so every task queued before it has run when it
// returns.
class ThreadPool {
 public:
  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  std::future<void> enqueue(std::function<void()> task);
  void start(unsigned long worker_count);

 private:
  void work();

  std::mutex queue_mutex;
  std::condition_variable condition;
  std::deque<std::packaged_task<void()>> tasks;
  std::vector<std::future<void>> workers;
};

}  // namespace lumivex
