#include "core/facade/httpapi/task_queue.h"

#include <exception>

namespace kavo::httpapi {

ElasticPool::ElasticPool(PoolOptions opts, Logger log) : opts_(opts), log_(std::move(log)) {}

ElasticPool::~ElasticPool() { Shutdown(); }

void ElasticPool::Enqueue(std::function<void()> fn) {
  bool run_inline = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (shutdown_) {
      run_inline = true;
    } else {
      tasks_.push_back(std::move(fn));
      if (static_cast<size_t>(idle_) < tasks_.size() && live_ < opts_.max_workers) {
        uint64_t id = ++next_id_;
        try {
          threads_.emplace(id, std::thread(&ElasticPool::WorkerLoop, this, id));
          ++live_;
        } catch (const std::exception& e) {
          log_.Error("http worker start failed", {{"err", e.what()}});
          if (live_ == 0) {
            // Nobody could ever run the task: run it here rather than lose it.
            fn = std::move(tasks_.back());
            tasks_.pop_back();
            run_inline = true;
          }
        }
      }
    }
  }
  if (run_inline) {
    try {
      fn();
    } catch (...) {
      log_.Error("panic in http worker");
    }
    return;
  }
  work_cv_.notify_one();
  JoinRetired();
}

void ElasticPool::WorkerLoop(uint64_t id) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        log_.Error("panic in http worker", {{"panic", e.what()}});
      } catch (...) {
        log_.Error("panic in http worker", {{"panic", "unknown"}});
      }
      fn = nullptr;  // release captures outside the lock
      l.lock();
      continue;
    }
    if (shutdown_) break;
    ++idle_;
    bool woke = work_cv_.wait_for(l, opts_.idle_retire, [&] { return !tasks_.empty() || shutdown_; });
    --idle_;
    if (!woke && live_ > opts_.min_workers) break;  // retire
  }
  --live_;
  auto it = threads_.find(id);
  if (it != threads_.end()) {
    retired_.push_back(std::move(it->second));
    threads_.erase(it);
  }
  exit_cv_.notify_all();
}

void ElasticPool::JoinRetired() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> l(mu_);
    done.swap(retired_);
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

void ElasticPool::Shutdown() {
  {
    std::unique_lock<std::mutex> l(mu_);
    shutdown_ = true;
    work_cv_.notify_all();
    // Workers drain the queue before leaving; wait for the last one.
    exit_cv_.wait(l, [&] { return live_ == 0; });
  }
  JoinRetired();
}

int ElasticPool::Workers() const {
  std::lock_guard<std::mutex> l(mu_);
  return live_;
}

int ElasticPool::IdleWorkers() const {
  std::lock_guard<std::mutex> l(mu_);
  return idle_;
}

}  // namespace kavo::httpapi
