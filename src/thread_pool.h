#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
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

// The processor's threads this process may run on, at least one.
std::size_t hardware_threads();

// Fewer items than this, shapes, refs or members alike, are not worth a
// thread of their own.
constexpr std::size_t kMinPartItems = 8192;

// How many parts to split count items into, to be worked side by side: one
// a hardware thread at most, and only as many as hold min_part items each;
// at least one.
std::size_t parts_for(std::size_t count, std::size_t min_part);

// Where part of part_count consecutive, even parts of count items begins.
inline std::size_t part_begin(std::size_t count, std::size_t part, std::size_t part_count) {
  return count * part / part_count;
}

// Runs task(k) for k = 0 .. count - 1 (none for 0), k = 0 on the calling
// thread, and so are those no thread can be started for; rethrows the first
// part's exception, if any, once all have ended.
template <typename Task>
void run_in_parallel(std::size_t count, Task task) {
  if (count == 0) return;
  std::vector<std::exception_ptr> failures(count);
  const auto guarded = [&](std::size_t k) {
    try {
      task(k);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(count);
  std::size_t started = 1;
  try {
    for (; started < count; ++started) threads.emplace_back(guarded, started);
  } catch (const std::system_error&) {
    // Out of threads: the rest run here.
  }
  guarded(0);
  for (std::size_t k = started; k < count; ++k) guarded(k);
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace lumivex
