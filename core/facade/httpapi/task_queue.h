// An elastic worker pool for the HTTP server's connections. Each connection
// (and so each long-lived event stream) occupies one worker for its whole
// life, so a fixed pool would let a few hundred open streams starve ordinary
// requests. This pool keeps a few resident workers, starts more on demand up
// to a high cap (one at a time, so that a burst of short tasks does not
// start a thread each), and retires workers that stay idle, so an idle core
// stays small.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/base/sync.h"

namespace kavo::httpapi {

struct PoolOptions {
  int min_workers = 4;      // resident: never retired
  int max_workers = 1024;   // beyond this, tasks wait for a free worker
  Duration idle_retire = std::chrono::seconds(30);
};

class ElasticPool {
 public:
  ElasticPool(PoolOptions opts, Logger log);
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Queues `fn`; a new worker is started when no idle one can take it and
  // the cap allows. Never blocks on running tasks.
  void Enqueue(std::function<void()> fn) EXCLUDES(mu_);
  // Runs everything queued, then stops and joins every worker. Tasks
  // enqueued afterwards run on the caller.
  void Shutdown() EXCLUDES(mu_);

  int Workers() const EXCLUDES(mu_);  // live workers

 private:
  bool NeedsWorkerLocked() const REQUIRES(mu_);
  // False, with the reason in `failure`, when the system refused a thread.
  bool StartWorkerLocked(std::string* failure) REQUIRES(mu_);
  void WorkerLoop(uint64_t id) EXCLUDES(mu_);
  void JoinRetired() EXCLUDES(mu_);

  const PoolOptions opts_;
  const Logger log_;
  mutable Mutex mu_;
  CondVar work_cv_;  // tasks queued or shutdown
  CondVar exit_cv_;  // a worker exited
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);  // live workers
  std::vector<std::thread> retired_ GUARDED_BY(mu_);         // exited, not yet joined
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  int live_ GUARDED_BY(mu_) = 0;
  int idle_ GUARDED_BY(mu_) = 0;
  int starting_ GUARDED_BY(mu_) = 0;  // started, not yet in their loop
  bool shutdown_ GUARDED_BY(mu_) = false;
};

}  // namespace kavo::httpapi
