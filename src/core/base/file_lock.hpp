// Operating-system locks on small files beside a shared JSON file: the
// access queue's guard (exclusive, held while an accessor has its turn) and
// its gate's waiting room (shared, held while an accessor waits at the gate).
// A process that dies loses its locks at once.
#pragma once

#include "core/base/platform.hpp"
#include "core/py.hpp"

#include <string>

namespace core::files {

// One lock on one file, held through one descriptor (a handle on Windows).
struct FileLock {
#ifdef _WIN32
    HANDLE handle;
#else
    int fd;
    std::string path;  // as the file system takes it
    dev_t device;
    ino_t inode;
    pid_t owner;  // the process that took it
#endif
};

enum class Attempt {
    Held,     // `out` holds the lock
    Busy,     // somebody else holds a lock that excludes this one
    Stale,    // the file was removed while it was being locked: try again
    Missing,  // no file there, and none was to be made
};

// Tries once, without waiting, to lock the file at `path` (text), shared or
// exclusive; `create` makes the file when it is missing. Any other failure
// is raised as an OSError about `path`.
Attempt try_lock(PyObject* path, bool shared, bool create, FileLock* out);

// Gives the lock back. With `remove`, the file goes first, while the lock is
// still held, so that nobody can take a lock on it that guards nothing; only
// the process that took the lock removes it, and only while that very file
// still stands at its path. A descriptor that no longer leads to the locked
// file belongs to someone else now and is left open.
void unlock(const FileLock& lock, bool remove);

// Gives back a shared lock; the file goes too when no one else holds a lock
// on it (nothing is removed where the platform cannot tell).
void unlock_shared(const FileLock& lock);

}  // namespace core::files
