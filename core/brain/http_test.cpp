/*
 * Runs the libcurl transport against a real loopback server to check how an exchange ends:
 * cancelled, out of time, stopped by the sink or refused. SlowServer holds its answer until
 * released, and its two signals let a test act while a request is known to be waiting.
 */
#include "core/brain/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "core/base/sync.h"
#include "core/brain/fake_brain_test_util.h"

namespace kavo::brain {
namespace {

using namespace std::chrono_literals;

// A plain server whose "/slow" answer waits until released.
class SlowServer {
 public:
  SlowServer() {
    svr_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      arrived_.Fire();
      // Bounded, so that a failing test cannot block the server for good.
      release_.WaitFor(20s);
      res.set_content("late", "text/plain");
    });
    svr_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // One MiB is far more than libcurl passes on in one chunk, so a sink that stops at once sees
      // only part of it.
      res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // Wait (bounded) until the listener runs.
    for (int i = 0; i < 2000 && !svr_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~SlowServer() {
    // Must come before stop and join: a handler still waiting for the signal would hold up the
    // server's shutdown for up to 20 s.
    release_.Fire();
    svr_.stop();
    thread_.join();
  }
  std::string URL(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Signal arrived_;
  Signal release_;

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

TEST(CurlTransportTest, CancelWhileWaitingForTheAnswer) {
  SlowServer srv;
  auto hc = NewCurlTransport(60s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Copies cancel through an init-capture, since a structured binding cannot be captured portably
  // by name in C++17.
  std::thread canceller([&, cancel = cancel] {
    // Cancels only after the request has reached the handler, so the test covers the wait for an
    // answer and not an early return.
    srv.arrived_.WaitFor(20s);
    cancel();
  });
  HTTPOutcome out = hc->Do(ctx, {"GET", srv.URL("/slow"), {}, std::nullopt}, {});
  canceller.join();
  EXPECT_TRUE(out.err.Is(ErrKind::kCanceled)) << out.err.Text();
  EXPECT_FALSE(srv.release_.Fired());  // it ended before the server answered
}

TEST(CurlTransportTest, DeadlineAndOwnTimeoutAreTold) {
  SlowServer srv;
  // 100 ms is less than the transport's 60 s, so the context sets the limit and the error must be
  // a deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  HTTPOutcome out = NewCurlTransport(60s)->Do(ctx, {"GET", srv.URL("/slow"), {}, std::nullopt}, {});
  EXPECT_TRUE(out.err.Is(ErrKind::kDeadline)) << out.err.Text();
  cancel();

  // The transport's own limit is not the caller's deadline: a plain failure.
  out = NewCurlTransport(100ms)->Do(Context::Background(), {"GET", srv.URL("/slow"), {}, std::nullopt}, {});
  ASSERT_TRUE(out.err);
  EXPECT_FALSE(out.err.Is(ErrKind::kDeadline));
  EXPECT_FALSE(out.err.Is(ErrKind::kCanceled));
}

TEST(CurlTransportTest, SinkMayStopReading) {
  SlowServer srv;
  size_t got = 0;
  int heads = 0;
  HTTPSink sink{[&](const HTTPResponseHead& h) {
                  ++heads;
                  EXPECT_EQ(h.status, 200);
                },
                [&](std::string_view chunk) {
                  got += chunk.size();
                  // Refuses further data after the first chunk, which must still count as success.
                  return false;
                }};
  HTTPOutcome out = NewCurlTransport(60s)->Do(Context::Background(), {"GET", srv.URL("/big"), {}, std::nullopt}, sink);
  EXPECT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.head.status, 200);
  EXPECT_EQ(heads, 1);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, size_t{1} << 20);
}

TEST(CurlTransportTest, RefusedConnectionIsNotABodyFailure) {
  int port = testing::ClosedPort();
  HTTPOutcome out = NewCurlTransport(5s)->Do(
      Context::Background(), {"GET", "http://127.0.0.1:" + std::to_string(port) + "/x", {}, std::nullopt}, {});
  ASSERT_TRUE(out.err);
  // No head arrived, so the failure must not be blamed on the body.
  EXPECT_FALSE(out.body_failed);
}

}  // namespace
}  // namespace kavo::brain
