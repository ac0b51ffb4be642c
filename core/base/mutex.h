// Locks the compiler checks. Mutex and MutexLock carry clang's thread-safety
// attributes, so `-Wthread-safety` proves that every member marked
// GUARDED_BY(mu_) is touched with mu_ held and that functions marked
// REQUIRES / EXCLUDES are called in the right state. Under g++ the
// attributes compile to nothing.
//
// Rules of the house: an object's state is guarded by its own mutex; no lock
// is held across I/O, a plugin call, a callback, a log line or a wait on
// something other than the lock's own condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KAVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KAVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KAVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KAVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KAVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KAVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KAVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KAVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KAVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KAVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KAVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KAVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KAVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KAVO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) KAVO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KAVO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kavo {

class CondVar;

// A non-recursive mutex.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Documents (and tells the analysis) that the caller holds the lock.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for the lifetime of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable used with a Mutex. Wait releases the mutex while
// blocked and holds it again on return; callers loop on their condition.
// Always pass the same mutex.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu->mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // False when the deadline passed.
  template <typename Clock, typename Dur>
  bool WaitUntil(Mutex* mu, std::chrono::time_point<Clock, Dur> deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu->mu_, std::adopt_lock);
    bool woke = cv_.wait_until(l, deadline) == std::cv_status::no_timeout;
    l.release();
    return woke;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kavo
