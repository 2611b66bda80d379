// Stand-in for the named single-instance semaphore.
//
// What must not run twice is a program on the same data, so the semaphore is a lock file (flock)
// in the program's folder; the lock ends with the process, however it ends. Leaves out: the
// semaphore's count.
#pragma once

#include <string>

namespace platform {

class InstanceLock {
public:
    explicit InstanceLock(const std::string& nativePath);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // True when this process holds the lock (no other instance had it).
    bool acquired() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace platform
