// POSIX implementation of the desktop facilities of platform.h.
//
// Windows facility                                 | here (POSIX)
// -------------------------------------------------|------------------------------------
// rundll32 url.dll,FileProtocolHandler URL         | xdg-open URL (no shell), reaped in background
#include <memory>

#include "core/base/task_group.h"
#include "core/platform/platform.h"
#include "core/platform/process.h"

namespace kavo::platform {

namespace {

// The tasks that reap the openers. Never destroyed: an opener that stays
// (some start the browser in the foreground) must not hold up the end of
// the process, which takes these threads with it.
TaskGroup& Reapers() {
  static TaskGroup* group = new TaskGroup(Logger::Stderr(LogLevel::kError));
  return *group;
}

}  // namespace

Err OpenBrowser(const std::string& url) {
  auto exe = LookPath("xdg-open");
  if (!exe.ok()) return Wrap(exe.err(), "open browser");
  SpawnOptions opts;
  opts.path = exe.value();
  opts.args = {url};
  opts.env = Environ();
  auto child = Spawn(opts);
  if (!child.ok()) return Wrap(child.err(), "open browser");
  std::shared_ptr<Child> c(std::move(child.value()));
  c->stdin_w.Close();
  // The opener's output is of no interest; close our ends so that it never
  // blocks on a full pipe (it gets EPIPE instead).
  c->stdout_r.Close();
  c->stderr_r.Close();
  Reapers().Go("browser opener reaper", [c] {
    c->WaitExit();
    c->Release();
  });
  return Err();
}

}  // namespace kavo::platform
