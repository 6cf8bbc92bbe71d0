// One pool of threads for the whole tool: a batch's conversions and the
// stripes of a PNG's image data run on the same threads, so that together
// they never ask for more processors than the pool holds.
#ifndef SGITOOL_THREAD_POOL_H
#define SGITOOL_THREAD_POOL_H

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sgitool {

class ThreadPool {
 public:
  class Task;
  using TaskPtr = std::shared_ptr<Task>;

  // `threads` in all, counting the thread that waits for tasks: up to
  // threads - 1 workers, each started when a task finds none idle. Fewer
  // under an address-space limit (ulimit -v), where the workers' stacks
  // take at most a quarter of it; a worker that cannot be started (a
  // process or thread limit) leaves the pool as it is, down to no worker at
  // all, where every task runs on the thread that waits for it. 0 stands
  // for the processors the process may use (ProcessorCount), counted when a
  // worker is first wanted.
  explicit ThreadPool(unsigned threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The workers it may have, and the waiting thread.
  unsigned Threads();

  // Queues `work`; it runs once, on a worker or in Wait. Throws
  // std::bad_alloc only.
  TaskPtr Submit(std::function<void()> work);

  // Whether a task queued now would be taken by a worker soon: one is idle
  // beyond the queued tasks (`backlog` tasks more are allowed to wait, so
  // that a worker finishing finds the next), or one may yet be started.
  // Where not, a task is better run on the thread at hand.
  bool HasRoom(size_t backlog = 0);

  // Runs the task on this thread if no worker has taken it; false if one
  // has (it may still be running).
  bool TryRunHere(const TaskPtr& task);

  // Whether the task has run.
  bool Done(const TaskPtr& task);

  // Returns once the task has run, running it on this thread if no worker
  // has taken it yet: a waiting thread never sits idle on queued work, so
  // tasks that wait for tasks cannot deadlock the pool. Rethrows what the
  // task threw.
  void Wait(const TaskPtr& task);

 private:
  void Work();
  void Run(Task* task);
  void Claim(Task* task);  // under the mutex: taken out of the queue to run here
  size_t MaxWorkers();     // under the mutex

  std::mutex mutex_;
  std::condition_variable queued_;  // workers: a task or the end
  std::condition_variable done_;    // waiters: a task has run
  std::deque<TaskPtr> queue_;
  bool stopping_ = false;
  size_t idle_ = 0;   // workers waiting for a task
  unsigned threads_;  // as asked for; 0 until counted
  bool sized_ = false;
  size_t maxWorkers_ = 0;  // once sized_
  std::vector<std::thread> workers_;
};

class ThreadPool::Task {
 public:
  explicit Task(std::function<void()> work) : work_(std::move(work)) {}

 private:
  friend class ThreadPool;
  enum class State { kQueued, kRunning, kDone };
  std::function<void()> work_;
  State state_ = State::kQueued;  // under the pool's mutex
  std::exception_ptr failure_;
};

}  // namespace sgitool

#endif
