#include "thread_pool.h"

#include <sched.h>

#include <algorithm>
#include <utility>

namespace lumivex {

std::future<void> ThreadPool::enqueue(std::function<void()> task) {
  std::packaged_task<void()> packaged(std::move(task));
  std::future<void> result = packaged.get_future();
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    tasks.push_back(std::move(packaged));
  }
  condition.notify_one();
  return result;
}

void ThreadPool::start(unsigned long worker_count) {
  // A future dropped because push_back failed would wait for a worker that
  // never gets its stop task; reserving first leaves only std::async to fail.
  workers.reserve(workers.size() + worker_count);
  for (unsigned long i = 0; i < worker_count; ++i)
    workers.push_back(std::async(std::launch::async, [this] { work(); }));
}

void ThreadPool::work() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock<std::mutex> lock(queue_mutex);
      condition.wait(lock, [this] { return !tasks.empty(); });
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    if (!task.valid()) return;
    task();
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    for (size_t i = 0; i < workers.size(); ++i) tasks.emplace_back();
  }
  condition.notify_all();
  workers.clear();
}

std::size_t hardware_threads() {
  // A process pinned to some cores gains nothing from more threads than it
  // may run at once, and loses to their switching.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t parts_for(std::size_t count, std::size_t min_part) {
  return std::max<std::size_t>(1, std::min(hardware_threads(), count / min_part));
}

}  // namespace lumivex
