// The board's lock on Linux: a process-shared robust mutex in shared memory,
// which costs no system call while it is free, is given back by the kernel
// when its holder dies, and waits at most a bound for a holder that keeps it.
//
// The library keeps it in a small lock file of its own (LockFile below); the
// simulated board keeps one in its state file. Both know who still uses the
// file by a shared record lock that every process holds while it has the
// file mapped: a process that finds itself alone may set the mutex up
// afresh, whatever a crash before a reboot or a copied file left in it.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace kestrun::board_lock {

enum class Outcome {
    Taken,
    Busy,     // a live holder kept it for the whole patience
    Unusable, // broken beyond use; `error` says how
};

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

// Presence on an open file, by an open-file-description record lock on its
// first byte (beside flock(), which it does not affect). Try_Alone takes it
// exclusively without waiting: true when no other process holds it, which
// then stays held exclusively until Share. Share holds it shared, waiting at
// most `patience` for an opener that holds it exclusively; false with errno
// set otherwise.
bool Presence_Try_Alone(int fd);
bool Presence_Share(int fd, std::chrono::nanoseconds patience);

// The library's lock file. Made when missing, complete before it takes its
// name, in a folder that neither it nor anything above it lets other users
// change, readable and writable by no one outside its owner and group.
class LockFile {
public:
    // Opens and maps the lock at `path`; null with `why` set when it cannot
    // be used.
    static std::unique_ptr<LockFile> Open(const std::string &path, std::string &why);
    ~LockFile();
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    Outcome Acquire(std::chrono::nanoseconds patience, int &error) { return Mutex_Acquire(Mutex(), patience, error); }
    void Release() { Mutex_Release(Mutex()); }
    pid_t Holder() const;
    const std::string &Path() const { return path_; }

private:
    LockFile(std::string path, int fd, void *data);
    pthread_mutex_t &Mutex() const;

    std::string path_;
    int fd_;
    void *data_;
};

} // namespace kestrun::board_lock
