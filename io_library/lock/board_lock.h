// The board's locks on Linux, and which kind is used where.
//
// Two kinds, chosen per file when it is opened, by who can write the file:
//
// - Shared with another user (the file has a group or other write bit, or
//   belongs to someone else: the library's /run/kestrun-io/lock, root's and
//   the group kestrun-io's; a simulated board's state file of root's that the
//   group may write): a KernelLock, an open-file-description record lock on
//   one byte of the file. The kernel holds it, gives it back when its
//   holder's last descriptor closes (however the holder died), and nothing
//   read from the file is ever followed or written through: a member of the
//   group who rewrites or truncates the file changes nothing the lock or its
//   holders rely on. A waiter polls for it (no signal, no timer), so a holder
//   that keeps it (stopped) delays the others by the patience only. It costs
//   two system calls an operation.
// - Written by its owner alone (no group or other write bit, and the owner is
//   the process's own user; root can write it too, but root is trusted with
//   everything anyway): a process-shared robust mutex mapped from the file,
//   which costs no system call while it is free. A glibc robust mutex
//   records its holder's list pointers in the file while held, which is why
//   it is never used in a file that a less trusted user can write: that user
//   could make glibc write into the holder's memory.
//
// Every process that opens one file chooses the same kind, as long as its
// owner does not change the file's mode meanwhile: a file of another user
// (not root) is used only when the group may write it, so the one process
// that would choose the mutex, its owner's, and the others, root's, never
// meet on a file that only its owner can write.
//
// The bytes of a file that the kernel's locks use (beyond any data, or over
// it: record locks never keep a byte from being read or written):
//   PRESENCE_BYTE  held shared by every process that has the file mapped, to
//                  tell one that is alone with the file (mutex files only);
//   LOCK_BYTE      the lock itself, where the kernel holds it;
//   the simulated board's state file uses the bytes after these (see
//   simulator/src/platform_posix.cpp).
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace kestrun::board_lock {

inline constexpr off_t PRESENCE_BYTE = 0;
inline constexpr off_t LOCK_BYTE = 1;

enum class Outcome {
    Taken,
    Busy,     // a live holder kept it for the whole patience
    Unusable, // broken beyond use; `error` says how
};

// Whether a user other than this process's own could write the file `st`
// describes, so that its lock must be the kernel's.
bool Shared_With_Others(const struct stat &st);

// Sets up an unlocked process-shared robust mutex; 0 or an errno value.
int Mutex_Init(pthread_mutex_t &mutex);

// Takes the mutex, waiting at most `patience` for a holder. A holder that
// died is recovered: each of our steps is one register's read-modify-write,
// which the next holder starts afresh with a read.
Outcome Mutex_Acquire(pthread_mutex_t &mutex, std::chrono::nanoseconds patience, int &error);
void Mutex_Release(pthread_mutex_t &mutex);

// The thread id of the holder as the mutex records it, for messages; 0 when
// free or unknown.
pid_t Mutex_Holder(const pthread_mutex_t &mutex);

// The kernel's lock: an exclusive open-file-description record lock on byte
// `byte` of the open file `fd`, which it owns. A child made by fork() gets a
// description of its own at once (the file opened again through /proc), so
// parent and child exclude each other, and a child that lives on does not
// keep a lock that its parent took and died with. The threads of one
// process take turns on it too.
class KernelLock {
public:
    KernelLock(int fd, off_t byte);
    ~KernelLock();
    KernelLock(const KernelLock &) = delete;
    KernelLock &operator=(const KernelLock &) = delete;

    // Waits at most `patience` for a holder, polling.
    Outcome Acquire(std::chrono::nanoseconds patience, int &error);
    void Release();
    // The process that holds it, found among the open files of the processes
    // this one may look into, for messages; 0 when unknown.
    pid_t Holder() const;

    // For the fork handler, in the child: false when the file could not be
    // opened again.
    bool After_Fork();

private:
    int fd_;
    off_t byte_;
    pthread_mutex_t threads_ = PTHREAD_MUTEX_INITIALIZER;
};

// Presence on an open file, by an open-file-description record lock on its
// PRESENCE_BYTE (beside flock(), which it does not affect). Try_Alone takes
// it exclusively without waiting: true when no other process holds it, which
// then stays held exclusively until Share. Share holds it shared, waiting at
// most `patience` for an opener that holds it exclusively; false with errno
// set otherwise.
bool Presence_Try_Alone(int fd);
bool Presence_Share(int fd, std::chrono::nanoseconds patience);

// A lock file: the library's own (made when missing, complete before it
// takes its name, in a folder that neither it nor anything above it lets
// other users change, readable and writable by no one outside its owner and
// group), or a file a driver names as its board's lock, whose contents are
// the driver's: only its LOCK_BYTE is locked, always by the kernel.
class LockFile {
public:
    enum class Kind { Library, Drivers };

    // Opens the lock at `path`; null with `why` set when it cannot be used.
    static std::unique_ptr<LockFile> Open(const std::string &path, std::string &why, Kind kind = Kind::Library);
    ~LockFile();
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    Outcome Acquire(std::chrono::nanoseconds patience, int &error);
    void Release();
    // The holder's process (kernel's lock) or thread (mutex) id; 0 when
    // unknown.
    pid_t Holder() const;
    // Whether the kernel holds this lock (see the top of this file).
    bool By_Kernel() const { return kernel_ != nullptr; }
    const std::string &Path() const { return path_; }

private:
    LockFile(std::string path, int fd, void *data);
    pthread_mutex_t &Mutex() const;

    std::string path_;
    int fd_;
    void *data_;                         // the mapped mutex; null when the kernel holds the lock
    std::unique_ptr<KernelLock> kernel_; // owns fd_ then
};

} // namespace kestrun::board_lock
