// POSIX implementation of thread.h.
//
// Windows facility                               | here (POSIX)
// -----------------------------------------------|----------------------------------------------
// SetThreadPriority(GetCurrentThread(),          | setpriority(PRIO_PROCESS, gettid(), nice + 10):
//   THREAD_PRIORITY_BELOW_NORMAL)                |   on Linux a thread ID names that thread alone
#include "core/platform/thread.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace kavo::platform {

namespace {

// Added to the thread's nice value: about a tenth of the share of a thread
// it competes with for a processor. 19 is the lowest priority.
constexpr int kBelowNormal = 10;
constexpr int kLowest = 19;

}  // namespace

Err LowerThreadPriority() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);  // -1 is also a valid value
  if (nice == -1 && errno != 0) return Err::FromErrno("get thread priority", errno);
  if (::setpriority(PRIO_PROCESS, tid, std::min(nice + kBelowNormal, kLowest)) != 0) {
    return Err::FromErrno("set thread priority", errno);
  }
  return Err();
}

}  // namespace kavo::platform
