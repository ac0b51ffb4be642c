// Event streams of jobs. Each subscriber owns a bounded queue of 64 events;
// delivery never waits: when the queue is full the oldest waiting event is
// thrown away. The terminal event ("done", "failed", "cancelled") is the last
// element of every stream, and the queue is closed right after it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/sync.h"
#include "core/contract/interfaces.h"
#include "core/contract/records.h"

namespace kavo::jobs {

inline constexpr size_t kSubscriberQueue = 64;

// The event type that ends a stream for a terminal status: "done" for a done
// job, "cancelled" for a cancelled one, "failed" otherwise.
std::string TerminalEventType(std::string_view status);
bool IsTerminalEvent(std::string_view type);

// One reader of one job's events. Every method is called with the store's
// lock held, which is what makes closing happen once.
struct Subscriber {
  std::shared_ptr<contract::JobEventQueue> ch = std::make_shared<contract::JobEventQueue>(kSubscriberQueue);
  bool closed = false;

  // Puts the event without waiting, discarding the oldest one when full.
  void Deliver(const contract::SharedJobEvent& ev);
  // Marks the subscriber closed and closes its queue (once).
  void Close();
};

// The live subscribers of every job. Not locked itself: the store keeps it
// GUARDED_BY its lock, which every method expects held (hence the suffix).
class SubscriberSet {
 public:
  std::shared_ptr<Subscriber> AddLocked(const std::string& jobID);
  // Removes and closes one subscriber; harmless when already gone.
  void RemoveLocked(const std::string& jobID, const std::shared_ptr<Subscriber>& s);
  // Delivers the event to the job's subscribers (one shared copy for all of
  // them); a terminal event then closes them all and forgets the job.
  void EmitLocked(const std::string& jobID, const contract::JobEvent& ev);
  size_t CountLocked(const std::string& jobID) const;

 private:
  std::map<std::string, std::vector<std::shared_ptr<Subscriber>>> subs_;
};

}  // namespace kavo::jobs
