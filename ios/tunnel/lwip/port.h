// The user-space stack's port: one lwIP per process, no OS layer beneath it. Every call into
// lwIP holds CoreLock; a thread of the port runs lwIP's timers under the same lock.
#pragma once

namespace ios::tunnel::lwip {

// Initialises lwIP and starts its timer thread, once per process.
void Start();

// Holds the stack's lock for a scope. Not recursive: taking it twice on one thread is a fault,
// reported as a failed assertion rather than a deadlock.
class CoreLock {
 public:
  CoreLock();
  ~CoreLock();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

}  // namespace ios::tunnel::lwip
