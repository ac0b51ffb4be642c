// Scheduling of the calling thread.
#pragma once

#include "core/base/err.h"

namespace kavo::platform {

// Lowers the calling thread (only that thread) below the normal CPU
// priority, for background work that should yield to request handling when
// the processors are busy; it still runs when they are not.
Err LowerThreadPriority();

}  // namespace kavo::platform
