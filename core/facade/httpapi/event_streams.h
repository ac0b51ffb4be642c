// Open job event streams, written by one task.
//
// A stream's request is parsed, its headers and first event sent on an HTTP
// worker as any response; then its connection is handed over here and the
// worker goes back to its pool, so an open stream holds no thread: only its
// socket, its subscription and the frames its socket has not taken yet.
//
// The writer sends each event of a stream's subscription as one chunk of the
// chunked response, a ": ping" comment every heartbeat, and after the
// terminal event (or the end of the subscription) the last chunk; it then
// stops sending and reads until the peer closes (at most a short while) so
// that a late request from the peer does not reset the connection before it
// read the end. A stream takes its next event only once its socket took the
// previous one: a slow reader's events wait in its subscription's bounded
// queue, which drops the oldest when full, and never hold up the others.
// Each event is encoded once for every stream that sends it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/base/sync.h"
#include "core/base/task_group.h"
#include "core/contract/interfaces.h"
#include "core/platform/poller.h"

namespace kavo::httpapi::internal {

// The event type a stream shows for a job status: the terminal status
// itself, else "progress".
std::string SnapshotType(const std::string& status);
// True for "done", "failed", "cancelled", or an event whose job is terminal.
bool IsTerminalEvent(const contract::JobEvent& ev);
// One event as sent: "event: <type>\ndata: <JSON>\n\n". An event without a
// type takes SnapshotType of its job's status.
std::string EventFrame(const contract::JobEvent& ev);
// The same as one chunk of a chunked response: the frame's size in
// hexadecimal, CRLF, the frame, CRLF.
std::string EventChunk(const contract::JobEvent& ev);

class EventStreams {
 public:
  explicit EventStreams(Logger log);
  ~EventStreams();  // Close()
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Ends every stream when `base` ends (the server's base context).
  void EndWith(const Context& base) EXCLUDES(mu_);

  // Takes over a connection whose response headers and first event were
  // sent: from now on only the writer sends on `fd` and closes it. The first
  // heartbeat is due at `next_ping`, the next ones every `heartbeat`. After Close (or the end of the base
  // context) the stream ends at once: its last chunk, then the socket closes.
  void Adopt(int fd, contract::Subscription sub, TimePoint next_ping, Duration heartbeat) EXCLUDES(mu_);

  // Ends every stream (each socket gets what it takes now of its last
  // chunk, then closes), refuses new ones and waits for the writer.
  void Close() EXCLUDES(mu_);

  // Streams open now (adopted and not yet closed).
  int Open() const { return open_.load(); }

 private:
  struct Stream {
    uint64_t id = 0;
    int fd = -1;
    contract::Subscription sub;
    TimePoint next_ping;
    Duration heartbeat;
    // Frames the socket has not taken yet; `sent` bytes of the first are out.
    std::deque<std::shared_ptr<const std::string>> out;
    size_t sent = 0;
    bool want_writable = false;  // watched for room in its socket
    bool finishing = false;      // the last chunk is queued
    bool lingering = false;      // everything sent; reading until the peer closes
    TimePoint linger_until;
  };
  // What the subscriptions' notify hooks reach; it outlives the writer
  // while a queue still holds a hook.
  struct Shared {
    Mutex mu;
    std::vector<uint64_t> ready GUARDED_BY(mu);  // streams whose queue changed
    std::vector<std::unique_ptr<Stream>> adopted GUARDED_BY(mu);
    bool closing GUARDED_BY(mu) = false;
    platform::Poller poller;  // Wake is safe from any thread
  };

  void Start() EXCLUDES(mu_);
  void Loop();
  void Register(std::unique_ptr<Stream> s);
  void Pump(Stream& s);
  bool Flush(Stream& s);
  void Finish(Stream& s);
  void Drop(uint64_t id);
  void EndAll();
  std::shared_ptr<const std::string> Encoded(const contract::SharedJobEvent& ev);

  const Logger log_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::atomic<int> open_{0};
  std::atomic<uint64_t> next_id_{0};

  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  Signal base_done_ GUARDED_BY(mu_);
  Signal::CallbackId base_hook_ GUARDED_BY(mu_) = 0;

  // The writer task's own state.
  std::map<uint64_t, std::unique_ptr<Stream>> streams_;
  // Recently encoded events: every stream of a job sends the same shared
  // events, so one encoding serves them all. Longer than a subscription's
  // queue, so a slow stream still finds the events it has waiting.
  std::deque<std::pair<contract::SharedJobEvent, std::shared_ptr<const std::string>>> encoded_;

  TaskGroup tasks_;  // last: destroyed (and waited for) first
};

}  // namespace kavo::httpapi::internal
