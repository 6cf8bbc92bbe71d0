#include "thread_pool.h"

#include <system_error>

namespace sgitool {

ThreadPool::ThreadPool(unsigned threads) {
  for (unsigned i = 1; i < threads; ++i) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // the threads started so far do the work
    } catch (const std::bad_alloc&) {
      break;
    }
  }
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
    std::lock_guard<std::mutex> lock(mutex_);
    task->state_ = Task::State::kDone;
  }
  done_.notify_all();
}

void ThreadPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
    TaskPtr task = std::move(queue_.front());
    queue_.pop_front();
    task->state_ = Task::State::kRunning;
    lock.unlock();
    Run(task.get());
    lock.lock();
  }
}

bool ThreadPool::HasIdleWorker() {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_ > queue_.size();
}

void ThreadPool::Wait(const TaskPtr& task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (task->state_ == Task::State::kQueued) {
    task->state_ = Task::State::kRunning;
    // Usually the oldest, near the front.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->get() == task.get()) {
        queue_.erase(it);
        break;
      }
    }
    lock.unlock();
    Run(task.get());
    lock.lock();
  } else {
    done_.wait(lock, [&] { return task->state_ == Task::State::kDone; });
  }
  if (task->failure_) std::rethrow_exception(task->failure_);
}

}  // namespace sgitool
