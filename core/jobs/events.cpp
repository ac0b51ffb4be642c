#include "core/jobs/events.h"

#include <algorithm>

namespace kavo::jobs {

std::string terminalEventType(std::string_view status) {
  if (status == contract::kJobDone) return contract::kJobDone;
  if (status == contract::kJobCancelled) return contract::kJobCancelled;
  return contract::kJobFailed;
}

bool isTerminalEvent(std::string_view type) {
  return type == contract::kJobDone || type == contract::kJobFailed || type == contract::kJobCancelled;
}

void subscriber::deliver(const contract::JobEvent& ev) {
  if (closed) return;
  // PushDropOldest never waits: a full queue loses its oldest event.
  ch->PushDropOldest(ev);
}

void subscriber::close() {
  if (closed) return;
  closed = true;
  ch->Close();
}

std::shared_ptr<subscriber> subscriberSet::addLocked(const std::string& jobID) {
  auto s = std::make_shared<subscriber>();
  subs_[jobID].push_back(s);
  return s;
}

void subscriberSet::removeLocked(const std::string& jobID, const std::shared_ptr<subscriber>& s) {
  auto it = subs_.find(jobID);
  if (it != subs_.end()) {
    auto& v = it->second;
    v.erase(std::remove(v.begin(), v.end(), s), v.end());
    if (v.empty()) subs_.erase(it);
  }
  s->close();
}

void subscriberSet::emitLocked(const std::string& jobID, const contract::JobEvent& ev) {
  auto it = subs_.find(jobID);
  if (it == subs_.end()) return;
  for (auto& s : it->second) s->deliver(ev);
  if (isTerminalEvent(ev.Type)) {
    for (auto& s : it->second) s->close();
    subs_.erase(it);
  }
}

size_t subscriberSet::countLocked(const std::string& jobID) const {
  auto it = subs_.find(jobID);
  return it == subs_.end() ? 0 : it->second.size();
}

}  // namespace kavo::jobs
