// Operating-system locks on the small files that the access queue keeps
// beside a shared JSON file (file_lock.hpp): flock on POSIX, LockFileEx on
// Windows.
#include "core/base/file_lock.hpp"

#include <cerrno>
#include <cwchar>

namespace core::files {

using py::Ref;

namespace {

enum class Outcome { Held, Busy, Stale, Missing, Failed };

Attempt attempt_of(Outcome o) {
    switch (o) {
    case Outcome::Held: return Attempt::Held;
    case Outcome::Busy: return Attempt::Busy;
    case Outcome::Stale: return Attempt::Stale;
    default: return Attempt::Missing;
    }
}

#ifdef _WIN32

Outcome lock_file(const wchar_t* path, bool shared, bool create, FileLock* out, DWORD* error) {
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        if (!create && (*error == ERROR_FILE_NOT_FOUND || *error == ERROR_PATH_NOT_FOUND)) return Outcome::Missing;
        return *error == ERROR_SHARING_VIOLATION ? Outcome::Busy : Outcome::Failed;
    }
    OVERLAPPED ov{};
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
    if (!LockFileEx(h, flags, 0, 1, 0, &ov)) {
        *error = GetLastError();
        CloseHandle(h);
        return *error == ERROR_LOCK_VIOLATION || *error == ERROR_IO_PENDING ? Outcome::Busy : Outcome::Failed;
    }
    out->handle = h;
    return Outcome::Held;
}

}  // namespace

Attempt try_lock(PyObject* path, bool shared, bool create, FileLock* out) {
    PyObject* decoded = nullptr;
    if (!PyUnicode_FSDecoder(path, &decoded)) py::raise();
    Ref text = Ref::steal(decoded);
    Py_ssize_t size = 0;
    wchar_t* wide = PyUnicode_AsWideCharString(text, &size);
    if (!wide) py::raise();
    if (static_cast<Py_ssize_t>(wcslen(wide)) != size) {
        PyMem_Free(wide);
        py::raise(PyExc_ValueError, "embedded null character in path");
    }
    DWORD error = 0;
    Outcome o;
    Py_BEGIN_ALLOW_THREADS
    o = lock_file(wide, shared, create, out, &error);
    Py_END_ALLOW_THREADS
    PyMem_Free(wide);
    if (o == Outcome::Failed) {
        PyErr_SetExcFromWindowsErrWithFilenameObject(PyExc_OSError, static_cast<int>(error), path);
        py::raise();
    }
    return attempt_of(o);
}

// The files stay: other accessors may hold them open.
void unlock(const FileLock& lock, bool) {
    OVERLAPPED ov{};
    UnlockFileEx(lock.handle, 0, 1, 0, &ov);
    CloseHandle(lock.handle);
}

void unlock_shared(const FileLock& lock) { unlock(lock, false); }

#else

bool is_file(const struct stat& st, const FileLock& lock) {
    return st.st_dev == lock.device && st.st_ino == lock.inode;
}

Outcome lock_file(FileLock* out, bool shared, bool create, int* error) {
    const char* path = out->path.c_str();
    int fd = open(path, O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd < 0) {
        *error = errno;
        return !create && *error == ENOENT ? Outcome::Missing : Outcome::Failed;
    }
    if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        *error = errno;
        close(fd);
        return *error == EWOULDBLOCK || *error == EAGAIN || *error == EINTR ? Outcome::Busy : Outcome::Failed;
    }
    // A holder removes the file when it lets go; a lock on a file that no
    // longer stands at the path excludes nobody.
    struct stat held, named;
    if (fstat(fd, &held) != 0 || stat(path, &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
        close(fd);
        return Outcome::Stale;
    }
    out->fd = fd;
    out->device = held.st_dev;
    out->inode = held.st_ino;
    out->owner = getpid();
    return Outcome::Held;
}

}  // namespace

Attempt try_lock(PyObject* path, bool shared, bool create, FileLock* out) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded)) py::raise();  // refuses NUL characters
    Ref bytes = Ref::steal(encoded);
    out->path.assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    int error = 0;
    Outcome o;
    Py_BEGIN_ALLOW_THREADS
    o = lock_file(out, shared, create, &error);
    Py_END_ALLOW_THREADS
    if (o == Outcome::Failed) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        py::raise();
    }
    return attempt_of(o);
}

void unlock(const FileLock& lock, bool remove) {
    struct stat open_file, named;
    if (fstat(lock.fd, &open_file) != 0 || !is_file(open_file, lock)) return;
    if (remove && lock.owner == getpid() && stat(lock.path.c_str(), &named) == 0 && is_file(named, lock))
        unlink(lock.path.c_str());
    close(lock.fd);
}

// Taking the lock exclusively succeeds only when no one else holds it.
void unlock_shared(const FileLock& lock) {
    struct stat open_file;
    if (fstat(lock.fd, &open_file) != 0 || !is_file(open_file, lock)) return;
    unlock(lock, flock(lock.fd, LOCK_EX | LOCK_NB) == 0);
}

#endif

}  // namespace core::files
