#include "core/facade/httpapi/event_streams.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>

#include "core/base/json.h"
#include "core/platform/socket.h"

namespace kavo::httpapi::internal {

namespace {

using platform::Poller;

// How long a finished stream reads what the peer still sends before it
// closes (closing with unread input would reset the connection).
constexpr auto kLinger = std::chrono::milliseconds(500);
// Encoded events kept for the streams that send them later.
constexpr size_t kEncodedKept = 4 * contract::kSubscriberQueueSize;

std::string Chunk(const std::string& payload) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
  std::string out;
  out.reserve(payload.size() + 32);
  out.append(size).append(payload).append("\r\n");
  return out;
}

const std::shared_ptr<const std::string>& PingChunk() {
  static const auto* ping = new std::shared_ptr<const std::string>(std::make_shared<const std::string>(Chunk(": ping\n\n")));
  return *ping;
}

const std::shared_ptr<const std::string>& LastChunk() {
  static const auto* last = new std::shared_ptr<const std::string>(std::make_shared<const std::string>("0\r\n\r\n"));
  return *last;
}

// Reads and throws away what the peer sent; false once it finished sending
// or the connection failed.
bool DiscardInput(int fd) {
  char buf[4096];
  for (;;) {
    bool would_block = false;
    int64_t n = platform::ReceiveNow(fd, buf, sizeof buf, &would_block);
    if (n > 0) continue;
    return n < 0 && would_block;
  }
}

}  // namespace

std::string SnapshotType(const std::string& status) {
  if (status == contract::kJobDone || status == contract::kJobFailed || status == contract::kJobCancelled) {
    return status;
  }
  return contract::kEventProgress;
}

bool IsTerminalEvent(const contract::JobEvent& ev) {
  return ev.Type == contract::kJobDone || ev.Type == contract::kJobFailed ||
         ev.Type == contract::kJobCancelled || contract::IsTerminal(ev.Job.Status);
}

std::string EventFrame(const contract::JobEvent& ev) {
  Json data = ev.ToJson();
  std::string type = ev.Type;
  if (type.empty()) {
    type = SnapshotType(ev.Job.Status);
    data["type"] = type;
  }
  return "event: " + type + "\ndata: " + Dump(data) + "\n\n";
}

std::string EventChunk(const contract::JobEvent& ev) { return Chunk(EventFrame(ev)); }


EventStreams::EventStreams(Logger log) : log_(std::move(log)), tasks_(log_) {}

EventStreams::~EventStreams() { Close(); }

void EventStreams::Start() {
  MutexLock l(&mu_);
  if (started_ || stopped_) return;
  started_ = true;
  tasks_.Go("event stream writer", [this] { Loop(); });
}

void EventStreams::EndWith(const Context& base) {
  Start();
  std::shared_ptr<Shared> shared = shared_;
  Signal done = base.Done();
  Signal::CallbackId hook = done.OnFire([shared] {
    {
      MutexLock l(&shared->mu);
      shared->closing = true;
    }
    shared->poller.Wake();
  });
  MutexLock l(&mu_);
  base_done_ = done;
  base_hook_ = hook;
}

void EventStreams::Adopt(int fd, contract::Subscription sub, TimePoint next_ping, Duration heartbeat) {
  auto s = std::make_unique<Stream>();
  s->id = next_id_.fetch_add(1) + 1;
  s->fd = fd;
  s->sub = std::move(sub);
  s->next_ping = next_ping;
  s->heartbeat = heartbeat;
  ++open_;
  Start();
  {
    MutexLock l(&shared_->mu);
    if (!shared_->closing) {
      shared_->adopted.push_back(std::move(s));
    }
  }
  if (!s) {
    shared_->poller.Wake();
    return;
  }
  // Closing: the stream ends before it began.
  bool would_block = false;
  (void)platform::SendNow(fd, LastChunk()->data(), LastChunk()->size(), &would_block);
  platform::CloseSocket(fd);
  if (s->sub.unsubscribe) s->sub.unsubscribe();
  --open_;
}

void EventStreams::Close() {
  {
    MutexLock l(&shared_->mu);
    shared_->closing = true;
  }
  shared_->poller.Wake();
  Signal done;
  Signal::CallbackId hook;
  {
    MutexLock l(&mu_);
    stopped_ = true;
    done = base_done_;
    hook = base_hook_;
    base_hook_ = 0;
  }
  if (hook != 0) done.Remove(hook);
  tasks_.Wait();
}

void EventStreams::Loop() {
  std::vector<Poller::Event> events;
  std::vector<uint64_t> ready;
  std::vector<std::unique_ptr<Stream>> adopted;
  for (;;) {
    TimePoint due = TimePoint::max();
    for (const auto& [id, s] : streams_) {
      if (s->lingering) {
        due = std::min(due, s->linger_until);
      } else if (!s->finishing) {
        due = std::min(due, s->next_ping);
      }
    }
    Duration wait = due == TimePoint::max() ? Duration(-1) : std::max(Duration::zero(), due - Clock::now());
    shared_->poller.Wait(wait, 256, &events);
    bool closing;
    {
      MutexLock l(&shared_->mu);
      ready.swap(shared_->ready);
      adopted.swap(shared_->adopted);
      closing = shared_->closing;
    }
    for (auto& s : adopted) Register(std::move(s));
    adopted.clear();
    for (const Poller::Event& ev : events) {
      auto it = streams_.find(ev.token);
      if (it == streams_.end()) continue;
      Stream& s = *it->second;
      if ((ev.what & Poller::kHangup) || (s.lingering && !DiscardInput(s.fd))) {
        Drop(s.id);
      } else if (!s.lingering && (ev.what & Poller::kWritable)) {
        Pump(s);
      }
    }
    for (uint64_t id : ready) {
      auto it = streams_.find(id);
      if (it != streams_.end() && !it->second->lingering) Pump(*it->second);
    }
    ready.clear();
    const TimePoint now = Clock::now();
    std::vector<uint64_t> due_now;
    for (const auto& [id, s] : streams_) {
      if (s->lingering ? now >= s->linger_until : !s->finishing && now >= s->next_ping) due_now.push_back(id);
    }
    for (uint64_t id : due_now) {
      Stream& s = *streams_[id];
      if (s.lingering) {
        Drop(id);
        continue;
      }
      s.next_ping += s.heartbeat;
      if (s.next_ping <= now) s.next_ping = now + s.heartbeat;
      // A stream whose socket is full gets no ping: it is not idle.
      if (s.out.empty()) s.out.push_back(PingChunk());
      Pump(s);
    }
    if (closing) {
      EndAll();
      return;
    }
  }
}

void EventStreams::Register(std::unique_ptr<Stream> s) {
  Stream& r = *s;
  streams_.emplace(r.id, std::move(s));
  if (!shared_->poller.Add(r.fd, r.id, 0)) {
    log_.Warn("event stream not watched", {{"err", "poller refused the socket"}});
    Drop(r.id);
    return;
  }
  std::shared_ptr<Shared> shared = shared_;
  const uint64_t id = r.id;
  r.sub.events->SetNotify([shared, id] {
    bool wake;
    {
      MutexLock l(&shared->mu);
      wake = shared->ready.empty();  // else a wake-up is on its way already
      shared->ready.push_back(id);
    }
    if (wake) shared->poller.Wake();
  });
  Pump(r);  // events queued before the hook was set
}

// Sends what the socket takes, then takes the next events while it keeps
// taking them. May drop the stream: `s` is not used after.
void EventStreams::Pump(Stream& s) {
  for (;;) {
    if (!Flush(s)) {
      Drop(s.id);
      return;
    }
    if (!s.out.empty()) return;  // the socket is full: wait for room
    if (s.finishing) {
      Finish(s);
      return;
    }
    // Closed is read before the pops: a queue closed then found empty has
    // nothing more to give. Everything waiting goes out in one send; the
    // queue is taken only once the socket took the previous batch, so what
    // a slow reader has not taken stays bounded by the queue's capacity.
    const bool closed = s.sub.events->Closed();
    bool took = false;
    while (!s.finishing) {
      std::optional<contract::SharedJobEvent> ev = s.sub.events->TryPop();
      if (!ev) break;
      took = true;
      s.out.push_back(Encoded(*ev));
      if (IsTerminalEvent(**ev)) {
        s.out.push_back(LastChunk());
        s.finishing = true;
      }
    }
    if (!took) {
      if (!closed) return;
      s.out.push_back(LastChunk());
      s.finishing = true;
    }
  }
}

// False when the connection failed.
bool EventStreams::Flush(Stream& s) {
  while (!s.out.empty()) {
    std::string_view parts[64];
    size_t count = 0;
    for (auto it = s.out.begin(); it != s.out.end() && count < std::size(parts); ++it, ++count) {
      parts[count] = **it;
    }
    parts[0].remove_prefix(s.sent);
    long n = platform::SendManyNow(s.fd, parts, count);
    if (n < 0) return false;
    if (n == 0) {
      if (!s.want_writable) s.want_writable = shared_->poller.Change(s.fd, s.id, Poller::kWritable);
      return true;
    }
    // Drop the frames sent whole; remember how much of the next went out.
    size_t left = static_cast<size_t>(n) + s.sent;
    s.sent = 0;
    while (left > 0 && !s.out.empty() && left >= s.out.front()->size()) {
      left -= s.out.front()->size();
      s.out.pop_front();
    }
    s.sent = left;
  }
  if (s.want_writable) {
    shared_->poller.Change(s.fd, s.id, 0);
    s.want_writable = false;
  }
  return true;
}

// The response is complete: release the subscription, send nothing more,
// and read until the peer closes or the linger time passes.
void EventStreams::Finish(Stream& s) {
  s.sub.events->SetNotify(nullptr);
  if (s.sub.unsubscribe) s.sub.unsubscribe();
  s.sub = contract::Subscription();
  platform::ShutdownSending(s.fd);
  shared_->poller.Change(s.fd, s.id, Poller::kReadable);
  s.lingering = true;
  s.linger_until = Clock::now() + kLinger;
}

void EventStreams::Drop(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  shared_->poller.Remove(s.fd);
  platform::CloseSocket(s.fd);
  if (s.sub.events) s.sub.events->SetNotify(nullptr);
  if (s.sub.unsubscribe) s.sub.unsubscribe();
  streams_.erase(it);
  --open_;
}

// Every stream ends now: its last chunk goes out if the socket takes it.
void EventStreams::EndAll() {
  std::vector<uint64_t> ids;
  for (auto& [id, s] : streams_) {
    ids.push_back(id);
    if (s->lingering) continue;
    if (!s->finishing) s->out.push_back(LastChunk());
    (void)Flush(*s);
  }
  for (uint64_t id : ids) Drop(id);
  encoded_.clear();
}

std::shared_ptr<const std::string> EventStreams::Encoded(const contract::SharedJobEvent& ev) {
  for (auto it = encoded_.rbegin(); it != encoded_.rend(); ++it) {
    if (it->first == ev) return it->second;
  }
  auto chunk = std::make_shared<const std::string>(EventChunk(*ev));
  encoded_.emplace_back(ev, chunk);
  if (encoded_.size() > kEncodedKept) encoded_.pop_front();
  return chunk;
}

}  // namespace kavo::httpapi::internal
