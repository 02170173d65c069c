#pragma once

#include <chrono>
#include <condition_variable>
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

// Mutex that can also be waited for with a time limit. Built on a
// condition variable rather than the standard timed mutex, whose timed wait the
// thread sanitizer does not see.
class TL_CAPABILITY("mutex") TimedMutex {
 public:
  void lock() TL_ACQUIRE() {
    std::unique_lock guard(mutex_);
    free_.wait(guard, [this] { return !locked_; });
    locked_ = true;
  }
  void unlock() TL_RELEASE() {
    {
      std::lock_guard guard(mutex_);
      locked_ = false;
    }
    free_.notify_one();
  }
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) TL_TRY_ACQUIRE(true) {
    std::unique_lock guard(mutex_);
    if (!free_.wait_until(guard, deadline, [this] { return !locked_; })) return false;
    locked_ = true;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool locked_ = false;
};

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
