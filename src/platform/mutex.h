#pragma once

#include <chrono>
#include <mutex>

#include "platform/thread_annotations.h"

namespace tunlark::platform {

// std::mutex as a capability the thread-safety analysis knows. Not
// re-entrant.
class TL_CAPABILITY("mutex") Mutex {
 public:
  void lock() TL_ACQUIRE() { mutex_.lock(); }
  void unlock() TL_RELEASE() { mutex_.unlock(); }
  bool try_lock() TL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Mutex that can also be waited for with a time limit.
class TL_CAPABILITY("mutex") TimedMutex {
 public:
  void lock() TL_ACQUIRE() { mutex_.lock(); }
  void unlock() TL_RELEASE() { mutex_.unlock(); }
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline)
      TL_TRY_ACQUIRE(true) {
    return mutex_.try_lock_until(deadline);
  }

 private:
  std::timed_mutex mutex_;
};

// Holds `mutex` for the lifetime of the object.
template <typename M>
class TL_SCOPED_CAPABILITY BasicMutexLock {
 public:
  explicit BasicMutexLock(M& mutex) TL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~BasicMutexLock() TL_RELEASE() { mutex_.unlock(); }
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

 private:
  M& mutex_;
};
using MutexLock = BasicMutexLock<Mutex>;
using TimedMutexLock = BasicMutexLock<TimedMutex>;

}  // namespace tunlark::platform
