/*
 * Exercises the socket layer on real loopback connections: address parsing and bind errors, the
 * hang-up watch, then waits, sends, receives and wake-ups. Each test listens on port 0 and
 * connects to the port it was given, so no fixed port has to be free. Client and server ends live
 * in one thread, which works because the kernel completes a connection before it is accepted.
 */
#include "core/platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "core/base/sync.h"

namespace kavo::platform {
namespace {

using std::chrono::seconds;

// Whether this machine can bind the IPv6 loopback (containers often cannot).
bool HaveIpv6Loopback() {
  auto l = Listen("[::1]:0");
  if (!l.ok()) return false;
  CloseSocket(l->fd);
  return true;
}

TEST(Listen, AddressRules) {
  // Stays open through the whole table, so that the last case finds its port taken.
  auto busy = Listen("127.0.0.1:0");
  ASSERT_TRUE(busy.ok()) << busy.err().Text();
  const std::string busy_addr = "127.0.0.1:" + std::to_string(busy->port);
  struct Case {
    std::string addr;
    bool ok;
    std::string host_or_error;  // the bound host, or text the error starts with / contains
  } cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1"},
      {":0", true, ""},  // every interface: "::" (dual stack) or "0.0.0.0"
      {"nonsense", false, "listen tcp nonsense: missing port in address"},
      {"[::1", false, "listen tcp [::1: missing port in address"},
      {"[::1]", false, "listen tcp [::1]: missing port in address"},
      {"[::1]8600", false, "listen tcp [::1]8600: missing port in address"},
      {"127.0.0.1:http", false, "listen tcp 127.0.0.1:http: "},  // numeric ports only
      {"256.0.0.1:0", false, "listen tcp 256.0.0.1:0: "},
      {busy_addr, false, "bind: address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto l = Listen(c.addr);
    ASSERT_EQ(l.ok(), c.ok) << (l.ok() ? l->host : l.err().Text());
    if (c.ok) {
      EXPECT_GT(l->port, 0);
      if (!c.host_or_error.empty()) {
        EXPECT_EQ(l->host, c.host_or_error);
      } else {
        EXPECT_TRUE(l->host == "::" || l->host == "0.0.0.0") << l->host;
      }
      CloseSocket(l->fd);
    } else {
      // Matched anywhere, because the bind reason stands after the address; the next check pins
      // the start of the text for every failing case.
      EXPECT_NE(l.err().Text().find(c.host_or_error), std::string::npos) << l.err().Text();
      EXPECT_EQ(l.err().Text().rfind("listen tcp " + c.addr + ": ", 0), 0u) << l.err().Text();
    }
  }
  CloseSocket(busy->fd);
  if (HaveIpv6Loopback()) {
    auto v6 = Listen("[::1]:0");
    ASSERT_TRUE(v6.ok()) << v6.err().Text();
    EXPECT_EQ(v6->host, "::1");
    CloseSocket(v6->fd);
  }
}

// A connected pair over the loopback: the client end and the accepted one.
struct Pair {
  int client = -1;
  int server = -1;
  // CloseSocket ignores -1. A test that closes an end early must set it to -1, or the same number
  // would be closed twice here, perhaps after another socket has received it.
  ~Pair() {
    CloseSocket(client);
    CloseSocket(server);
  }
};

// Returns void because the ASSERT macros need it; callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop on failure. The listener must accept IPv4 loopback connections.
void Connect(const Listener& l, Pair* p) {
  p->client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(p->client, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(l.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(p->client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  p->server = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(p->server, 0);
  PrepareAccepted(p->server);
}

TEST(HangupWatch, FiresOnceWhenThePeerClosesAndNeverAfterUnwatch) {
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.err().Text();
  // Declared before the watch and so destroyed after it: the sockets stay open until its thread
  // has ended.
  Pair watched, dropped;
  ASSERT_NO_FATAL_FAILURE(Connect(*l, &watched));
  ASSERT_NO_FATAL_FAILURE(Connect(*l, &dropped));

  HangupWatch watch;
  watch.Start();
  Signal gone, dropped_gone;
  watch.Watch(watched.server, [&] { gone.Fire(); });
  const uint64_t id = watch.Watch(dropped.server, [&] { dropped_gone.Fire(); });
  watch.Unwatch(id);

  // Data from the peer is not a hang-up.
  ASSERT_EQ(::write(watched.client, "x", 1), 1);
  CloseSocket(dropped.client);
  dropped.client = -1;
  EXPECT_FALSE(gone.Fired());
  CloseSocket(watched.client);
  watched.client = -1;
  EXPECT_TRUE(gone.WaitFor(seconds(10)));
  // Joins the watch thread, so no callback can still arrive when dropped_gone is checked.
  watch.Stop();
  EXPECT_FALSE(dropped_gone.Fired());
  CloseSocket(l->fd);
}

TEST(Socket, WaitsReceivesAndWakes) {
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.err().Text();
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(*l, &p));
  char buf[8];
  bool would_block = false;
  EXPECT_EQ(ReceiveNow(p.server, buf, sizeof buf, &would_block), -1);
  EXPECT_TRUE(would_block);
  EXPECT_EQ(WaitSocket(p.server, false, 0), WaitResult::kTimeout);
  // Nothing has been sent yet, so the send buffer has room and the unlimited wait returns at once.
  EXPECT_EQ(WaitSocket(p.server, true, -1), WaitResult::kReady);

  WakeEvent wake;
  wake.Fire();
  // The socket has nothing to read and there is no time limit, so only the wake can end this wait.
  EXPECT_EQ(WaitSocket(p.server, false, -1, &wake), WaitResult::kWoken);
  EXPECT_EQ(WaitSocket(p.server, false, -1, &wake), WaitResult::kWoken) << "stays fired";

  EXPECT_EQ(SendNow(p.client, "hey", 3, &would_block), 3);
  EXPECT_EQ(WaitSocket(p.server, false, -1), WaitResult::kReady);
  EXPECT_EQ(ReceiveNow(p.server, buf, sizeof buf, &would_block), 3);
  EXPECT_EQ(std::string(buf, 3), "hey");

  auto peer = PeerAddress(p.server);
  auto local = LocalAddress(p.server);
  ASSERT_TRUE(peer && local);
  EXPECT_EQ(peer->ip, "127.0.0.1");
  // An accepted socket keeps the listener's port as its own; the peer's port is the client's.
  EXPECT_EQ(local->port, l->port);

  ShutdownSending(p.client);
  // The end of the stream counts as readable, and the receive then returns 0, unlike the -1 for no
  // data yet.
  EXPECT_EQ(WaitSocket(p.server, false, -1), WaitResult::kReady);
  EXPECT_EQ(ReceiveNow(p.server, buf, sizeof buf, &would_block), 0) << "the peer's end";
  CloseSocket(l->fd);
}

}  // namespace
}  // namespace kavo::platform
