// Lock rules the compiler checks. clang's -Wthread-safety (on in every clang
// build of the project) proves, for each member marked GUARDED_BY(m), that
// every access holds m, and, for each function marked REQUIRES(m) or
// EXCLUDES(m), that its callers hold m or do not. Under g++ the marks are
// empty. std::mutex carries no marks in libstdc++, so guarded state uses the
// Mutex and MutexLock below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TOVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOVIK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TOVIK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TOVIK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TOVIK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TOVIK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TOVIK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TOVIK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TOVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TOVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TOVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TOVIK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TOVIK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tovik::platform {

// A std::mutex the analysis knows about.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. A condition variable waits on it with Wait:
// the mutex is released while waiting and held again when Wait returns, so
// to the analysis it stays held throughout. Callers loop on their condition
// (while (!ready) lock.Wait(cv);) rather than pass a predicate, because the
// analysis does not see into a lambda that a wait calls.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex inside the scope, and takes it again.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  void Wait(std::condition_variable& condition) { condition.wait(lock_); }
  // False when the deadline passed first (the mutex is held again either way).
  template <typename Clock, typename Duration>
  bool WaitUntil(std::condition_variable& condition,
                 const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }
  template <typename Rep, typename Period>
  bool WaitFor(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& wait) {
    return condition.wait_for(lock_, wait) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tovik::platform
