/*
 * Runs queued tasks on worker threads started on demand, or on the thread that waits for them. A
 * task enters the queue in Submit and leaves it once, under the mutex, taken by a worker in Work
 * or by a caller through Claim; Run then executes it unlocked and marks it done. The mutex guards
 * the queue, the task states and the worker counts, and Run takes it itself, so callers must
 * release it first.
 */
#include "thread_pool.h"

#include <system_error>

#include "platform.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace sgitool {

namespace {

// The workers whose stacks fit in a quarter of the address space the
// process may have, where that is limited.
size_t WorkersTheAddressSpaceAllows(size_t wanted) {
#if !defined(_WIN32)
  rlimit space{};
  if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return wanted;
  // A thread's stack is the stack limit, or 32 MiB where that is unlimited.
  rlimit stack{};
  rlim_t stackBytes = rlim_t{32} << 20;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY &&
      stack.rlim_cur != 0) {
    stackBytes = stack.rlim_cur;
  }
  // With a 128 MiB limit and 8 MiB stacks, 128 / 4 / 8 gives 4, so 7 wanted workers become 4.
  const rlim_t fit = space.rlim_cur / 4 / stackBytes;
  return fit < wanted ? static_cast<size_t>(fit) : wanted;
#else
  return wanted;
#endif
}

}  // namespace

ThreadPool::ThreadPool(unsigned threads) : threads_(threads) {}

size_t ThreadPool::MaxWorkers() {
  if (!sized_) {
    const unsigned threads = threads_ != 0 ? threads_ : ProcessorCount();
    maxWorkers_ = WorkersTheAddressSpaceAllows(threads > 1 ? threads - 1 : 0);
    sized_ = true;
  }
  return maxWorkers_;
}

unsigned ThreadPool::Threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<unsigned>(MaxWorkers()) + 1;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  // Tasks nobody waited for still run, so that none is lost.
  for (const TaskPtr& task : queue_) {
    if (task->state_ == Task::State::kQueued) Run(task.get());
  }
}

ThreadPool::TaskPtr ThreadPool::Submit(std::function<void()> work) {
  auto task = std::make_shared<Task>(std::move(work));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(task);
    // The new task is already counted: with 1 idle worker and 2 queued tasks, 1 < 2 starts
    // another.
    if (idle_ < queue_.size() && workers_.size() < MaxWorkers()) {
      try {
        workers_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        // Lowering the cap stops later submits from retrying; the task stays queued for a worker
        // or Wait.
        maxWorkers_ = workers_.size();  // the workers started so far do the work
      } catch (const std::bad_alloc&) {
        maxWorkers_ = workers_.size();
      }
    }
  }
  queued_.notify_one();
  return task;
}

void ThreadPool::Run(Task* task) {
  try {
    task->work_();
  } catch (...) {
    task->failure_ = std::current_exception();
  }
  task->work_ = nullptr;  // what it holds goes now, not with the last owner
  {
    // failure_ is set before kDone is published under the mutex, so a waiter that sees kDone can
    // read it.
    std::lock_guard<std::mutex> lock(mutex_);
    task->state_ = Task::State::kDone;
  }
  // Waiters for different tasks share done_, so waking just one could miss the right one.
  done_.notify_all();
}

void ThreadPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    // Stopping alone does not end a worker: it drains the queue first.
    if (queue_.empty()) return;  // stopping
    TaskPtr task = std::move(queue_.front());
    queue_.pop_front();
    task->state_ = Task::State::kRunning;
    lock.unlock();
    Run(task.get());
    lock.lock();
  }
}

bool ThreadPool::HasRoom(size_t backlog) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The task is not queued yet, hence the strict comparison: 1 idle and 1 queued leaves no room
  // unless backlog is at least 1.
  return idle_ + backlog > queue_.size() || workers_.size() < MaxWorkers();
}

bool ThreadPool::Done(const TaskPtr& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  return task->state_ == Task::State::kDone;
}

bool ThreadPool::TryRunHere(const TaskPtr& task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked and claimed under one lock, so no worker can take the task in between.
    if (task->state_ != Task::State::kQueued) return false;
    Claim(task.get());
  }
  Run(task.get());
  return true;
}

void ThreadPool::Claim(Task* task) {
  task->state_ = Task::State::kRunning;
  // Usually the oldest, near the front.
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->get() == task) {
      queue_.erase(it);
      break;
    }
  }
}

void ThreadPool::Wait(const TaskPtr& task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (task->state_ == Task::State::kQueued) {
    Claim(task.get());
    lock.unlock();
    Run(task.get());
    lock.lock();
  } else {
    done_.wait(lock, [&] { return task->state_ == Task::State::kDone; });
  }
  // The exception stays stored, so every Wait on this task rethrows it; TryRunHere does not.
  if (task->failure_) std::rethrow_exception(task->failure_);
}

}  // namespace sgitool
