// The supervisor's pure parts: option defaults, the describe check, the fair
// semaphore. Its behaviour with real plugin processes is in supervisor_test.cpp.
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/pluginmgr/plugin.h"
#include "core/pluginmgr/pluginmgr.h"
#include "core/pluginmgr/testutil.h"

namespace kavo::pluginmgr {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Zero and negative values both count as unset in ApplyDefaults, while a positive value stays
// however small: the 50 ms idle timeout comes back unchanged beside fields that were replaced.
TEST(CrashMathTest, DefaultsFillZeroAndNegative) {
  Options o;
  o.HealthInterval = milliseconds(-1);
  o.IdleTimeout = milliseconds(50);
  o.RestartWindow = Duration::zero();
  o.MaxRestarts = 0;
  o.MaxGarbageLines = -3;
  Options d = ApplyDefaults(o);
  EXPECT_EQ(d.HealthInterval, seconds(15));
  EXPECT_EQ(d.IdleTimeout, milliseconds(50));
  EXPECT_EQ(d.RestartWindow, seconds(600));
  EXPECT_EQ(d.MaxRestarts, 5);
  EXPECT_EQ(d.MaxGarbageLines, 20);
}

// Every field ApplyDefaults fills comes back as the declared default, so the
// two can never disagree.
TEST(CrashMathTest, ZeroedOptionsComeBackAsTheDeclaredDefaults) {
  const Options declared;
  Options zeroed;
  zeroed.HealthInterval = zeroed.HealthTimeout = zeroed.DescribeTimeout = zeroed.ShutdownGrace =
      zeroed.BackoffBase = zeroed.BackoffMax = zeroed.RestartWindow = zeroed.IdleTimeout = Duration::zero();
  // A field that ApplyDefaults skipped would still be zero here and would differ from its non-zero
  // declared default.
  zeroed.MaxRestarts = zeroed.MaxGarbageLines = 0;
  Options d = ApplyDefaults(zeroed);
  EXPECT_EQ(d.HealthInterval, declared.HealthInterval);
  EXPECT_EQ(d.HealthTimeout, declared.HealthTimeout);
  EXPECT_EQ(d.DescribeTimeout, declared.DescribeTimeout);
  EXPECT_EQ(d.ShutdownGrace, declared.ShutdownGrace);
  EXPECT_EQ(d.BackoffBase, declared.BackoffBase);
  EXPECT_EQ(d.BackoffMax, declared.BackoffMax);
  EXPECT_EQ(d.RestartWindow, declared.RestartWindow);
  EXPECT_EQ(d.IdleTimeout, declared.IdleTimeout);
  EXPECT_EQ(d.MaxRestarts, declared.MaxRestarts);
  EXPECT_EQ(d.MaxGarbageLines, declared.MaxGarbageLines);
}

TEST(DescribeCheckTest, ProblemsInOrder) {
  // One capability of the plugin's own and one alias to another plugin, so the last case can show
  // that an alias in a reply is refused although its id is in the manifest.
  auto m = ManifestFrom(R"({"id":"abc","version":"1.0.0","capabilities":[
      {"id":"abc.one"},{"id":"abc.alias","alias":{"plugin":"other","capability":"o.x"}}]})");
  auto Described = [](std::string proto, std::string id, std::string ver, std::vector<std::string> caps) {
    contract::DescribeResult d;
    d.Protocol = proto;
    d.ID = id;
    d.Version = ver;
    d.Capabilities = caps;
    return d;
  };
  // An empty string means the reply is accepted. A reply may list fewer capabilities than the
  // manifest, even none.
  EXPECT_EQ(CheckDescribe(m, Described("kavo-sidecar/1", "abc", "1.0.0", {})), "");
  EXPECT_EQ(CheckDescribe(m, Described("kavo-sidecar/1", "abc", "1.0.0", {"abc.one"})), "");
  // Protocol, id and version are all wrong here, yet only the protocol is reported: the check
  // stops at its first mismatch. The next two cases mend one field at a time to reach the id
  // message and then the version message.
  EXPECT_EQ(CheckDescribe(m, Described("v2", "x", "1.0", {})), "protocol \"v2\" != \"kavo-sidecar/1\"");
  EXPECT_EQ(CheckDescribe(m, Described("kavo-sidecar/1", "x", "1.0", {})), "id \"x\" != manifest \"abc\"");
  EXPECT_EQ(CheckDescribe(m, Described("kavo-sidecar/1", "abc", "1.0", {})),
            "version \"1.0\" != manifest \"1.0.0\"");
  EXPECT_EQ(CheckDescribe(m, Described("kavo-sidecar/1", "abc", "1.0.0", {"abc.one", "abc.alias"})),
            "capability \"abc.alias\" not declared (non-alias) in manifest");
}

TEST(SemaphoreTest, ServesInArrivalOrderAndGivesUpWithTheContext) {
  FairSemaphore sem(1);
  // Acquire returns an error that tests false on success. Holding the only unit here forces the
  // threads below to queue instead of running straight through.
  ASSERT_FALSE(sem.Acquire(Context::Background()));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop variable changes while the threads wait. The
    // rest is captured by reference, so the threads must be joined before these locals go away.
    ts.emplace_back([&, i] {
      ASSERT_FALSE(sem.Acquire(Context::Background()));
      {
        std::lock_guard<std::mutex> l(mu);
        // Recorded while the unit is still held, so the vector shows the order in which the
        // semaphore granted it.
        order.push_back(i);
      }
      sem.Release();
    });
    std::this_thread::sleep_for(milliseconds(30));  // fixes the arrival order only
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(20));
  // The unit is held and three threads are ahead in the queue, so this call can only end by its 20
  // ms deadline.
  EXPECT_TRUE(sem.Acquire(ctx).Is(ErrKind::kDeadline));
  // One release is enough for all three threads, since each passes the unit on when it is done.
  sem.Release();
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // If the waiter that timed out had kept its place in the queue, the last release could have gone
  // to it, and this call would wait forever on a context without a deadline.
  ASSERT_FALSE(sem.Acquire(Context::Background())) << "no unit was lost";
  cancel();
}

}  // namespace
}  // namespace kavo::pluginmgr
