#pragma once

// A mutex that clang's thread-safety analysis knows, and the scoped lock that holds it. Members
// it guards say so with TESSARY_GUARDED_BY(theMutex); taking it with MutexLock is then checked by the
// compiler (in the clang build, -Wthread-safety) wherever such a member is used.

#include <mutex>

#include <tessary/base/thread_annotations.h>

namespace tessary {

// std::mutex with the analysis's attributes. Not recursive; not copyable.
class TESSARY_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TESSARY_ACQUIRE() { mutex_.lock(); }
  void unlock() TESSARY_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds the mutex from construction to destruction.
class TESSARY_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TESSARY_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() TESSARY_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace tessary
