/*
 * Fans each job's events out to the queues of its subscribers, from AddLocked until a terminal
 * event or RemoveLocked ends the stream. Both endings go through Subscriber::Close, whose flag
 * lets them come in either order.
 */
#include "core/jobs/events.h"

#include <algorithm>

namespace kavo::jobs {

std::string TerminalEventType(std::string_view status) {
  if (status == contract::kJobDone) return contract::kJobDone;
  if (status == contract::kJobCancelled) return contract::kJobCancelled;
  // Any unrecognised status also lands here, even one that is not terminal.
  return contract::kJobFailed;
}

bool IsTerminalEvent(std::string_view type) {
  return type == contract::kJobDone || type == contract::kJobFailed || type == contract::kJobCancelled;
}

void Subscriber::Deliver(const contract::SharedJobEvent& ev) {
  if (closed) return;
  // PushDropOldest never waits: a full queue loses its oldest event.
  ch->PushDropOldest(ev);
}

void Subscriber::Close() {
  if (closed) return;
  closed = true;
  ch->Close();
}

std::shared_ptr<Subscriber> SubscriberSet::AddLocked(const std::string& jobID) {
  auto s = std::make_shared<Subscriber>();
  subs_[jobID].push_back(s);
  return s;
}

void SubscriberSet::RemoveLocked(const std::string& jobID, const std::shared_ptr<Subscriber>& s) {
  auto it = subs_.find(jobID);
  if (it != subs_.end()) {
    auto& v = it->second;
    v.erase(std::remove(v.begin(), v.end(), s), v.end());
    if (v.empty()) subs_.erase(it);
  }
  // Outside the lookup, so a subscriber whose job entry is already gone is still closed.
  s->Close();
}

void SubscriberSet::EmitLocked(const std::string& jobID, const contract::JobEvent& ev) {
  auto it = subs_.find(jobID);
  if (it == subs_.end()) return;
  auto shared = std::make_shared<const contract::JobEvent>(ev);
  for (auto& s : it->second) s->Deliver(shared);
  if (IsTerminalEvent(ev.Type)) {
    // Closing follows delivery, so the terminal event is queued first; in a full queue it
    // displaces the oldest of the 64.
    for (auto& s : it->second) s->Close();
    subs_.erase(it);
  }
}

size_t SubscriberSet::CountLocked(const std::string& jobID) const {
  auto it = subs_.find(jobID);
  return it == subs_.end() ? 0 : it->second.size();
}

}  // namespace kavo::jobs
