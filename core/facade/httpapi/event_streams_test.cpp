// The event stream writer over socket pairs: the test holds the peer's end
// and publishes shared events into each stream's queue, as the job store
// does.
#include "core/facade/httpapi/event_streams.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/base/text.h"

namespace kavo::httpapi::internal {
namespace {

using namespace std::chrono_literals;

contract::SharedJobEvent Progress(int pct, const std::string& message = "") {
  auto ev = std::make_shared<contract::JobEvent>();
  ev->Type = contract::kEventProgress;
  ev->Job.ID = "job_01";
  ev->Job.Status = contract::kJobRunning;
  ev->Job.Pct = pct;
  ev->Job.Message = message;
  return ev;
}

contract::SharedJobEvent Done() {
  auto ev = std::make_shared<contract::JobEvent>();
  ev->Type = contract::kJobDone;
  ev->Job.ID = "job_01";
  ev->Job.Status = contract::kJobDone;
  ev->Job.Pct = 100;
  return ev;
}

// The client's side of one stream.
struct Peer {
  int fd = -1;
  std::shared_ptr<contract::JobEventQueue> queue =
      std::make_shared<contract::JobEventQueue>(contract::kSubscriberQueueSize);
  std::shared_ptr<std::atomic<int>> unsubscribes = std::make_shared<std::atomic<int>>(0);
  std::string raw;   // bytes received
  bool eof = false;  // the writer closed its end

  ~Peer() {
    if (fd >= 0) ::close(fd);
  }

  // Reads what is there, waiting at most `wait`.
  void ReadSome(Duration wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())) <= 0) {
      return;
    }
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) raw.append(buf, static_cast<size_t>(n));
    if (n == 0) eof = true;
  }

  // Reads until the writer closes, or the deadline.
  void ReadToEnd(Duration limit = 20s) {
    const TimePoint deadline = Clock::now() + limit;
    while (!eof && Clock::now() < deadline) ReadSome(50ms);
  }

  // The chunked body decoded; "" when a chunk is malformed. `complete`
  // tells whether the last chunk arrived.
  std::string Body(bool* complete) const {
    std::string out;
    size_t pos = 0;
    *complete = false;
    for (;;) {
      size_t eol = raw.find("\r\n", pos);
      if (eol == std::string::npos) return out;
      size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) {
        *complete = raw.compare(eol, 4, "\r\n\r\n") == 0;
        return out;
      }
      if (raw.size() < eol + 2 + size + 2) return out;
      out.append(raw, eol + 2, size);
      pos = eol + 2 + size + 2;
    }
  }

  // (type, pct) of every frame; pings as (":", -1).
  std::vector<std::pair<std::string, int>> Frames(bool* complete) const {
    std::vector<std::pair<std::string, int>> out;
    for (const std::string& frame : Split(Body(complete), "\n\n")) {
      if (frame.empty()) continue;
      if (frame == ": ping") {
        out.emplace_back(":", -1);
        continue;
      }
      auto lines = Split(frame, "\n");
      EXPECT_EQ(lines.size(), 2u) << frame;
      auto data = ParseJson(lines.back().substr(6));
      EXPECT_TRUE(data.ok()) << frame;
      out.emplace_back(lines.front().substr(7), data.ok() ? (*data)["job"].value("pct", 0) : -2);
    }
    return out;
  }
};

// Hands one end of a new socket pair to the writer, as the HTTP layer does
// once the headers and the first event are out.
std::unique_ptr<Peer> Attach(EventStreams& w, Duration heartbeat = 1h, int send_buffer = 0) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  if (send_buffer > 0) {
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &send_buffer, sizeof send_buffer);
  }
  auto p = std::make_unique<Peer>();
  p->fd = sv[1];
  contract::Subscription sub;
  sub.events = p->queue;
  auto queue = p->queue;
  auto count = p->unsubscribes;
  sub.unsubscribe = [queue, count] {
    ++*count;
    queue->Close();
  };
  w.Adopt(sv[0], std::move(sub), Clock::now() + heartbeat, heartbeat);
  return p;
}

bool Eventually(const std::function<bool()>& cond, Duration limit = 20s) {
  const TimePoint deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(EventStreamsTest, EventChunkFraming) {
  struct Case {
    contract::JobEvent ev;
    std::string type;  // the event line's type
  };
  contract::JobEvent progress = *Progress(40);
  contract::JobEvent untyped_done = *Done();
  untyped_done.Type.clear();
  contract::JobEvent untyped_running = *Progress(5);
  untyped_running.Type.clear();
  for (const Case& k : std::vector<Case>{{progress, "progress"}, {untyped_done, "done"}, {untyped_running, "progress"}}) {
    std::string frame = EventFrame(k.ev);
    EXPECT_TRUE(HasPrefix(frame, "event: " + k.type + "\ndata: {\"type\":\"" + k.type + "\",\"job\":{")) << frame;
    EXPECT_EQ(frame.substr(frame.size() - 3), "}\n\n");
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", frame.size());
    EXPECT_EQ(EventChunk(k.ev), size + frame + "\r\n");
  }
}

TEST(EventStreamsTest, ManyStreamsGetEveryEventInOrderThenTheEnd) {
  EventStreams w{Logger()};
  constexpr int kStreams = 50;
  constexpr int kEvents = 40;  // under a queue's capacity: nothing may be dropped
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kStreams; ++i) {
    peers.push_back(Attach(w));
    ASSERT_NE(peers.back(), nullptr);
  }
  for (int i = 1; i <= kEvents; ++i) {
    auto ev = Progress(i);
    for (auto& p : peers) p->queue->PushDropOldest(ev);
    // Keep every queue below capacity whatever the writer's pace.
    for (auto& p : peers) p->ReadSome(0ms);
  }
  auto done = Done();
  for (auto& p : peers) p->queue->PushDropOldest(done);
  for (auto& p : peers) {
    p->ReadToEnd();
    EXPECT_TRUE(p->eof);
    bool complete = false;
    auto frames = p->Frames(&complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kEvents + 1));
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ(frames[i], std::make_pair(std::string("progress"), i + 1));
    EXPECT_EQ(frames.back().first, "done");
  }
  EXPECT_TRUE(Eventually([&] { return w.Open() == 0; }));
  for (auto& p : peers) EXPECT_EQ(p->unsubscribes->load(), 1);
}

TEST(EventStreamsTest, StalledReaderHoldsUpNobody) {
  EventStreams w{Logger()};
  auto stalled = Attach(w, 1h, 4096);
  auto fast = Attach(w);
  ASSERT_TRUE(stalled && fast);
  // Events far larger than the stalled socket's buffers: it fills at once.
  const std::string big(16384, 'x');
  constexpr int kEvents = 200;
  for (int i = 1; i <= kEvents; ++i) {
    auto ev = Progress(i, big);
    stalled->queue->PushDropOldest(ev);  // never waits, full or not
    fast->queue->PushDropOldest(ev);
    fast->ReadSome(0ms);
  }
  auto done = Done();
  stalled->queue->PushDropOldest(done);
  fast->queue->PushDropOldest(done);
  fast->ReadToEnd();
  bool complete = false;
  auto frames = fast->Frames(&complete);
  EXPECT_TRUE(complete);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().first, "done");
  ::close(fast->fd);  // the finished stream waits for its peer to close
  fast->fd = -1;
  EXPECT_TRUE(Eventually([&] { return w.Open() == 1; }));  // the stalled one is still open

  // Once it reads, the stalled stream gets what it kept: in order, the
  // newest events, the terminal one last.
  stalled->ReadToEnd();
  auto got = stalled->Frames(&complete);
  EXPECT_TRUE(complete);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().first, "done");
  for (size_t i = 1; i + 1 < got.size(); ++i) EXPECT_LT(got[i - 1].second, got[i].second);
  EXPECT_EQ(got[got.size() - 2].second, kEvents);
  EXPECT_TRUE(Eventually([&] { return w.Open() == 0; }));
}

TEST(EventStreamsTest, PeerHangingUpIsCleanedUp) {
  EventStreams w{Logger()};
  auto gone = Attach(w);
  auto stays = Attach(w);
  ASSERT_TRUE(gone && stays);
  gone->queue->PushDropOldest(Progress(1));
  ::close(gone->fd);
  gone->fd = -1;
  EXPECT_TRUE(Eventually([&] { return w.Open() == 1; }));
  EXPECT_EQ(gone->unsubscribes->load(), 1);
  EXPECT_EQ(stays->unsubscribes->load(), 0);
  // Publishing to a released subscription goes nowhere and harms nothing.
  gone->queue->PushDropOldest(Progress(2));
  stays->queue->PushDropOldest(Done());
  stays->ReadToEnd();
  EXPECT_TRUE(Eventually([&] { return w.Open() == 0; }));
}

TEST(EventStreamsTest, EndOfSubscriptionEndsTheStream) {
  EventStreams w{Logger()};
  auto p = Attach(w);
  ASSERT_TRUE(p);
  p->queue->PushDropOldest(Progress(3));
  p->queue->Close();  // dropped by the job service without a terminal event
  p->ReadToEnd();
  bool complete = false;
  auto frames = p->Frames(&complete);
  EXPECT_TRUE(complete);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], std::make_pair(std::string("progress"), 3));
}

TEST(EventStreamsTest, IdleStreamGetsPings) {
  EventStreams w{Logger()};
  auto p = Attach(w, 20ms);
  ASSERT_TRUE(p);
  bool complete = false;
  EXPECT_TRUE(Eventually([&] {
    p->ReadSome(10ms);
    auto frames = p->Frames(&complete);
    return frames.size() >= 2 && frames[0].first == ":" && frames[1].first == ":";
  }));
  p->queue->PushDropOldest(Done());
  p->ReadToEnd();
  auto frames = p->Frames(&complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(frames.back().first, "done");
}

TEST(EventStreamsTest, CloseEndsOpenStreamsAndRefusesNewOnes) {
  EventStreams w{Logger()};
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 5; ++i) peers.push_back(Attach(w));
  for (auto& p : peers) p->queue->PushDropOldest(Progress(7));
  EXPECT_TRUE(Eventually([&] {
    bool c;
    for (auto& p : peers) {
      p->ReadSome(0ms);
      if (p->Frames(&c).size() != 1) return false;
    }
    return true;
  }));
  w.Close();
  EXPECT_EQ(w.Open(), 0);
  for (auto& p : peers) {
    p->ReadToEnd();
    bool complete = false;
    EXPECT_EQ(p->Frames(&complete).size(), 1u);
    EXPECT_TRUE(complete);  // a complete response, not a cut connection
    EXPECT_EQ(p->unsubscribes->load(), 1);
  }
  auto late = Attach(w);
  ASSERT_TRUE(late);
  late->ReadToEnd();
  bool complete = false;
  EXPECT_TRUE(late->Frames(&complete).empty());
  EXPECT_TRUE(complete);
  EXPECT_EQ(late->unsubscribes->load(), 1);
  EXPECT_EQ(w.Open(), 0);
}

TEST(EventStreamsTest, EndOfBaseContextEndsStreams) {
  EventStreams w{Logger()};
  auto [base, cancel] = WithCancel(Context::Background());
  w.EndWith(base);
  auto p = Attach(w);
  ASSERT_TRUE(p);
  cancel();
  p->ReadToEnd();
  bool complete = false;
  EXPECT_TRUE(p->Frames(&complete).empty());
  EXPECT_TRUE(complete);
  EXPECT_TRUE(Eventually([&] { return w.Open() == 0; }));
}

}  // namespace
}  // namespace kavo::httpapi::internal
