// The cost the plugin host adds to one plugin call: "health" on the
// test plugins' instant "bin-bench" plugin through pluginmgr::Manager, and
// the same request written straight into the same program's pipe.
#pragma once

namespace kavo::bench {

// Stops the plugin processes the two benchmarks started (idempotent).
void CloseHostCallFixtures();

}  // namespace kavo::bench
