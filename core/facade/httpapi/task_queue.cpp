#include "core/facade/httpapi/task_queue.h"

#include <exception>

namespace kavo::httpapi {

ElasticPool::ElasticPool(PoolOptions opts, Logger log) : opts_(opts), log_(std::move(log)) {}

ElasticPool::~ElasticPool() { Shutdown(); }

void ElasticPool::Enqueue(std::function<void()> fn) {
  bool run_inline = false;
  std::string start_failure;
  {
    MutexLock l(&mu_);
    if (shutdown_) {
      run_inline = true;
    } else {
      tasks_.push_back(std::move(fn));
      if (NeedsWorkerLocked() && !StartWorkerLocked(&start_failure) && live_ == 0) {
        // Nobody could ever run the task: run it here rather than lose it.
        fn = std::move(tasks_.back());
        tasks_.pop_back();
        run_inline = true;
      }
    }
  }
  if (!start_failure.empty()) log_.Error("http worker start failed", {{"err", start_failure}});
  if (run_inline) {
    try {
      fn();
    } catch (...) {
      log_.Error("panic in http worker");
    }
    return;
  }
  work_cv_.Signal();
  JoinRetired();
}

// One worker starts at a time: a burst of short tasks (a thousand clients
// connecting at once) is mostly served by the workers already running while
// the next one starts, instead of starting a thread per task; tasks that
// block still get a worker each, one thread start after another.
bool ElasticPool::NeedsWorkerLocked() const {
  return starting_ == 0 && static_cast<size_t>(idle_) < tasks_.size() && live_ < opts_.max_workers;
}

bool ElasticPool::StartWorkerLocked(std::string* failure) {
  const uint64_t id = ++next_id_;
  try {
    threads_.emplace(id, std::thread(&ElasticPool::WorkerLoop, this, id));
  } catch (const std::exception& e) {
    *failure = e.what();
    return false;
  }
  ++live_;
  ++starting_;
  return true;
}

void ElasticPool::WorkerLoop(uint64_t id) {
  mu_.Lock();
  --starting_;
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      // More waiting than idle workers can take: the next worker starts.
      std::string start_failure;
      if (NeedsWorkerLocked()) (void)StartWorkerLocked(&start_failure);
      mu_.Unlock();
      if (!start_failure.empty()) log_.Error("http worker start failed", {{"err", start_failure}});
      try {
        fn();
      } catch (const std::exception& e) {
        log_.Error("panic in http worker", {{"panic", e.what()}});
      } catch (...) {
        log_.Error("panic in http worker", {{"panic", "unknown"}});
      }
      fn = nullptr;  // release captures outside the lock
      mu_.Lock();
      continue;
    }
    if (shutdown_) break;
    ++idle_;
    const TimePoint retire_at = Clock::now() + opts_.idle_retire;
    bool woke = true;
    while (tasks_.empty() && !shutdown_) {
      if (!work_cv_.WaitUntil(&mu_, retire_at)) {
        woke = !tasks_.empty() || shutdown_;
        break;
      }
    }
    --idle_;
    if (!woke && live_ > opts_.min_workers) break;  // retire
  }
  --live_;
  auto it = threads_.find(id);
  if (it != threads_.end()) {
    retired_.push_back(std::move(it->second));
    threads_.erase(it);
  }
  exit_cv_.SignalAll();
  mu_.Unlock();
}

void ElasticPool::JoinRetired() {
  std::vector<std::thread> done;
  {
    MutexLock l(&mu_);
    done.swap(retired_);
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

void ElasticPool::Shutdown() {
  {
    MutexLock l(&mu_);
    shutdown_ = true;
    work_cv_.SignalAll();
    // Workers drain the queue before leaving; wait for the last one.
    while (live_ != 0) exit_cv_.Wait(&mu_);
  }
  JoinRetired();
}

int ElasticPool::Workers() const {
  MutexLock l(&mu_);
  return live_;
}

}  // namespace kavo::httpapi
