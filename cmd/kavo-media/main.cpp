// Process entry: binds interrupt and termination to the root context, runs
// the selected mode and exits with its code.
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/kavo-media/app.h"
#include "core/platform/signals.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code;
  {
    kavo::platform::InterruptContext interrupt(kavo::Context::Background());
    code = kavo::cmd::run(interrupt.ctx(), args);
  }  // the signal subscription is released here, before exiting
  std::_Exit(code);
}
