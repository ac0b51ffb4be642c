// Process entry: binds interrupt and termination to the root context, runs
// the selected mode and exits with its code.
#include <malloc.h>

#include <string>
#include <vector>

#include "cmd/kavo-media/app.h"
#include "core/platform/signals.h"

int main(int argc, char** argv) {
  // Large buffers (a plugin's 8 MiB stdout line, big request bodies) are
  // mapped and unmapped on their own. Left to itself the allocator raises
  // this threshold after the first such buffer is freed and serves the next
  // ones from per-thread arenas, which keep the freed megabytes: the core's
  // memory then grows with every plugin that misbehaves on a new thread.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  int code;
  {
    kavo::platform::InterruptContext interrupt(kavo::Context::Background());
    code = kavo::cmd::Run(interrupt.AsContext(), args);
  }  // the signal subscription is released here, before exiting
  kavo::cmd::ExitProcess(code);
}
