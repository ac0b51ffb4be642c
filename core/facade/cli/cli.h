// The command line: `kavo-media <command> ...` runs one command against a
// running core, or against a service built in this process when none
// answers, and returns the exit code.
//
// Exit codes: 0 success, 1 general failure, 2 wrong arguments, 3 login
// needed, 4 refused by the engine, 5 plugin not available, 130 cancelled.
#pragma once

#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/facade/cli/env.h"

namespace kavo::cli {

// Runs the command named by args[0] (the words after the program name).
// The service it obtains is released before it returns.
int Run(const Context& ctx, const std::vector<std::string>& args, Env env);

}  // namespace kavo::cli
