#include "board_lock.h"

#include <kestrun/fd.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/sysmacros.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace kestrun::board_lock {

bool Shared_With_Others(const struct stat &st)
{
    // A POSIX ACL that lets anyone else write shows its mask in the group bits.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != geteuid();
}

// ---- The mutex ----------------------------------------------------------------

int Mutex_Init(pthread_mutex_t &mutex)
{
    pthread_mutexattr_t attributes;
    int error = pthread_mutexattr_init(&attributes);
    if (error != 0)
        return error;
    error = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    if (error == 0)
        error = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (error == 0)
        error = pthread_mutex_init(&mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return error;
}

namespace {

// A holder that died left the lock owner-dead; its step was one register's
// read-modify-write, whole or not begun as far as the next one can tell.
Outcome Taken_After(pthread_mutex_t &mutex, int result, int &error)
{
    if (result == EOWNERDEAD)
        result = pthread_mutex_consistent(&mutex);
    error = result;
    if (result == 0)
        return Outcome::Taken;
    return result == ETIMEDOUT ? Outcome::Busy : Outcome::Unusable;
}

} // namespace

Outcome Mutex_Acquire(pthread_mutex_t &mutex, std::chrono::nanoseconds patience, int &error)
{
    // Free, the usual case: one atomic instruction, no clock, no system call.
    const int first = pthread_mutex_trylock(&mutex);
    if (first != EBUSY)
        return Taken_After(mutex, first, error);

    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto total = deadline.tv_nsec + patience.count();
    deadline.tv_sec += static_cast<time_t>(total / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(total % 1'000'000'000);
    return Taken_After(mutex, pthread_mutex_clocklock(&mutex, CLOCK_MONOTONIC, &deadline), error);
}

void Mutex_Release(pthread_mutex_t &mutex) { pthread_mutex_unlock(&mutex); }

pid_t Mutex_Holder(const pthread_mutex_t &mutex)
{
#if defined(__GLIBC__)
    // glibc keeps the holder's thread id in the futex word, with the
    // waiters' and owner-died flags in its two top bits.
    constexpr unsigned TID_MASK = 0x3FFF'FFFFu;
    return static_cast<pid_t>(static_cast<unsigned>(mutex.__data.__owner) & TID_MASK);
#else
    (void)mutex;
    return 0;
#endif
}

// ---- The kernel's lock -----------------------------------------------------------

namespace {

bool Record_Lock(int fd, short type, off_t byte)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// Every KernelLock of this process, for the fork handler: plain atomic
// slots, so that registering never waits on a lock that a thread of the
// parent could hold when it forks.
constexpr std::size_t MAX_KERNEL_LOCKS = 64;
std::atomic<KernelLock *> kernelLocks[MAX_KERNEL_LOCKS];
// Set in a child that could not get a description of its own for one of
// them: its locks would be its parent's, so it must not use them.
std::atomic<bool> inheritedLock{false};
// Locks beyond the slots, never met in practice: a child would share them
// with its parent, so it may use none.
std::atomic<int> unregisteredLocks{0};

void Reopen_After_Fork()
{
    if (unregisteredLocks.load() != 0)
        inheritedLock.store(true);
    for (auto &slot : kernelLocks)
        if (KernelLock *lock = slot.load(); lock != nullptr && !lock->After_Fork())
            inheritedLock.store(true);
}

[[gnu::constructor]] void Watch_Forks() { pthread_atfork(nullptr, nullptr, Reopen_After_Fork); }

} // namespace

KernelLock::KernelLock(int fd, off_t byte) : fd_(fd), byte_(byte)
{
    bool registered = false;
    for (auto &slot : kernelLocks) {
        KernelLock *expected = nullptr;
        if (slot.compare_exchange_strong(expected, this)) {
            registered = true;
            break;
        }
    }
    if (!registered)
        unregisteredLocks.fetch_add(1);
}

KernelLock::~KernelLock()
{
    bool registered = false;
    for (auto &slot : kernelLocks) {
        KernelLock *expected = this;
        if (slot.compare_exchange_strong(expected, nullptr)) {
            registered = true;
            break;
        }
    }
    if (!registered)
        unregisteredLocks.fetch_sub(1);
    close(fd_);
}

// In the child, its only thread: the descriptor now names a description of
// the child's own (open() and dup3() only), and no thread of the parent's
// holds the threads' lock here.
bool KernelLock::After_Fork()
{
    threads_ = PTHREAD_MUTEX_INITIALIZER;
    char name[32] = "/proc/self/fd/";
    char digits[12];
    int count = 0;
    for (int n = fd_; count == 0 || n != 0; n /= 10)
        digits[count++] = static_cast<char>('0' + n % 10);
    std::size_t at = std::strlen(name);
    while (count > 0)
        name[at++] = digits[--count];
    name[at] = '\0';
    const int fresh = open(name, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    const bool reopened = fresh >= 0 && dup3(fresh, fd_, O_CLOEXEC) >= 0;
    if (fresh >= 0)
        close(fresh);
    return reopened;
}

Outcome KernelLock::Acquire(std::chrono::nanoseconds patience, int &error)
{
    if (inheritedLock.load(std::memory_order_relaxed)) {
        error = ENOLCK;
        return Outcome::Unusable;
    }
    // Threads of one process share the description, for which the kernel's
    // lock is one owner: they take turns here first. (steady_clock is
    // CLOCK_MONOTONIC.)
    const auto deadline = std::chrono::steady_clock::now() + patience;
    if (pthread_mutex_trylock(&threads_) != 0) {
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
        const timespec until{static_cast<time_t>(since / 1'000'000'000), static_cast<long>(since % 1'000'000'000)};
        if (const int result = pthread_mutex_clocklock(&threads_, CLOCK_MONOTONIC, &until); result != 0) {
            error = result;
            return result == ETIMEDOUT ? Outcome::Busy : Outcome::Unusable;
        }
    }
    if (Record_Lock(fd_, F_WRLCK, byte_))
        return Outcome::Taken;
    // The kernel's blocking wait cannot be bounded without a signal, which a
    // library must not take from its program: poll, from every few
    // microseconds (an operation holds the lock for a few) up to a
    // millisecond.
    auto pause = std::chrono::microseconds(20);
    while (true) {
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            error = errno;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error = ETIMEDOUT;
            break;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(1000));
        if (Record_Lock(fd_, F_WRLCK, byte_))
            return Outcome::Taken;
    }
    pthread_mutex_unlock(&threads_);
    return error == ETIMEDOUT ? Outcome::Busy : Outcome::Unusable;
}

void KernelLock::Release()
{
    Record_Lock(fd_, F_UNLCK, byte_);
    pthread_mutex_unlock(&threads_);
}

pid_t KernelLock::Holder() const
{
    // The kernel does not say who holds an open file description's lock,
    // but lists each lock under every descriptor of it in /proc/PID/fdinfo:
    //   lock:	1: OFDLCK ADVISORY  WRITE -1 fe:00:10953025 1 1
    struct stat st {};
    if (fstat(fd_, &st) != 0)
        return 0;
    char tail[96];
    std::snprintf(tail, sizeof tail, " %02x:%02x:%lu %lld %lld", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino), static_cast<long long>(byte_), static_cast<long long>(byte_));
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    pid_t found = 0;
    const pid_t self = getpid();
    while (const dirent *process = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        const std::string folder = std::string("/proc/") + process->d_name + "/fdinfo";
        DIR *fds = opendir(folder.c_str());
        if (fds == nullptr)
            continue;
        while (const dirent *entry = readdir(fds)) {
            std::ifstream info(folder + "/" + entry->d_name);
            std::string line;
            while (found == 0 && std::getline(info, line))
                if (line.starts_with("lock:") && line.find("OFDLCK") != std::string::npos &&
                    line.find("WRITE") != std::string::npos && line.ends_with(tail))
                    found = static_cast<pid_t>(pid);
            if (found != 0)
                break;
        }
        closedir(fds);
        if (found != 0)
            break;
    }
    closedir(proc);
    return found;
}

// ---- Presence -------------------------------------------------------------------

bool Presence_Try_Alone(int fd) { return Record_Lock(fd, F_WRLCK, PRESENCE_BYTE); }

bool Presence_Share(int fd, std::chrono::nanoseconds patience)
{
    // An exclusive hold is only ever kept for the set-up of a file, well
    // under a millisecond; one that lasts is a stopped opener.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!Record_Lock(fd, F_RDLCK, PRESENCE_BYTE)) {
        if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- The lock file ------------------------------------------------------------------

namespace {

constexpr char MAGIC[8] = {'K', 'S', 'T', 'R', 'N', 'L', 'C', 'K'};
constexpr std::uint32_t VERSION = 1;
// Builds for another word size or C library lay the mutex out differently.
constexpr std::uint32_t ABI = (static_cast<std::uint32_t>(sizeof(pthread_mutex_t)) << 16) |
                              (static_cast<std::uint32_t>(sizeof(void *)) << 8) | alignof(std::int64_t);

struct Layout {
    char magic[8];
    std::uint32_t version;
    std::uint32_t abi;
    std::uint64_t size;
    alignas(64) pthread_mutex_t mutex;
};

constexpr std::chrono::milliseconds OPEN_PATIENCE{500};

std::string Mode_Text(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string Group_Name(gid_t gid)
{
    char buffer[1024];
    group entry{};
    group *found = nullptr;
    if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->gr_name;
    return std::to_string(gid);
}

bool Ours(uid_t owner) { return owner == 0 || owner == geteuid(); }

// Every folder from `folder` up to the root must belong to root or to us and
// let no other user change it, but for a sticky folder such as /tmp, where
// nobody may remove or rename another's file.
bool Check_Folders(const std::string &folder, struct stat &first, std::string &why)
{
    char *real = realpath(folder.c_str(), nullptr);
    if (real == nullptr) {
        why = "its folder " + folder + (errno == ENOENT ? " does not exist" : ": " + std::string(std::strerror(errno)));
        return false;
    }
    std::string path = real;
    std::free(real);
    bool isFirst = true;
    while (true) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            why = "the folder " + path + ": " + std::strerror(errno);
            return false;
        }
        if (isFirst)
            first = st;
        isFirst = false;
        if (!Ours(st.st_uid)) {
            why = "the folder " + path + " belongs to another user, who could replace the lock";
            return false;
        }
        if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
            why = "the folder " + path + " can be changed by every user (mode " + Mode_Text(st.st_mode) + ")";
            return false;
        }
        if (path == "/")
            return true;
        const auto slash = path.find_last_of('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

// A complete lock under a private name beside `path`, given the name in one
// step; -1 with `why` set, or with errno EEXIST when another process made
// the file first.
int Create(const std::string &path, mode_t mode, std::string &why)
{
    std::string name = path + ".new.XXXXXX";
    Fd fd(mkostemp(name.data(), O_CLOEXEC));
    if (fd.Get() < 0) {
        why = std::string("cannot create it: ") + std::strerror(errno);
        return -1;
    }
    bool made = fchmod(fd.Get(), mode) == 0 && ftruncate(fd.Get(), sizeof(Layout)) == 0;
    if (made) {
        void *data = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
        made = data != MAP_FAILED;
        if (made) {
            auto *layout = static_cast<Layout *>(data);
            std::memcpy(layout->magic, MAGIC, sizeof MAGIC);
            layout->version = VERSION;
            layout->abi = ABI;
            layout->size = sizeof(Layout);
            made = Mutex_Init(layout->mutex) == 0;
            munmap(data, sizeof(Layout));
        }
    }
    const int error = errno;
    const bool linked = made && link(name.c_str(), path.c_str()) == 0;
    const int linkError = errno;
    unlink(name.c_str());
    if (!made) {
        why = std::string("cannot create it: ") + std::strerror(error);
        return -1;
    }
    if (!linked) {
        if (linkError != EEXIST)
            why = std::string("cannot create it: ") + std::strerror(linkError);
        errno = linkError;
        return -1;
    }
    return fd.Release();
}

bool Check_File(const struct stat &st, const struct stat &folder, std::string &why)
{
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        return false;
    }
    // Made by another member of the board's group in the group's folder
    // (set-group-ID, so that every file made there is the group's), and the
    // group's to write: all who share it then take the kernel's lock.
    const bool groupFolder = (folder.st_mode & S_ISGID) != 0 && st.st_gid == folder.st_gid;
    if (!Ours(st.st_uid) && !(groupFolder && (st.st_mode & S_IWGRP) != 0)) {
        why = "it belongs to another user, who could hold it for ever";
        return false;
    }
    if ((st.st_mode & S_IRWXO) != 0) {
        why = "every user can open it (mode " + Mode_Text(st.st_mode) +
              "), and whoever can open it can hold it; only its owner and group may";
        return false;
    }
    return true;
}

bool Check_Layout(const Layout &layout, std::size_t size, std::string &why)
{
    if (size == 0) {
        why = "it is empty: the lock file of an older Kestrun_IO, which this version does not share; remove it "
              "once no program of the older version runs";
        return false;
    }
    if (size < sizeof(Layout) || std::memcmp(layout.magic, MAGIC, sizeof MAGIC) != 0) {
        why = "it is not a Kestrun_IO lock file";
        return false;
    }
    if (layout.version != VERSION || layout.abi != ABI || layout.size != sizeof(Layout)) {
        why = "it is the lock of another version or build (32/64-bit) of Kestrun_IO, which this one cannot share; "
              "remove it once no program of the other one runs";
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<LockFile> LockFile::Open(const std::string &path, std::string &why, Kind kind)
{
    if (path.empty() || path[0] != '/') {
        why = "not an absolute path";
        return nullptr;
    }
    const std::string folder = path.substr(0, std::max<std::size_t>(path.find_last_of('/'), 1));
    struct stat folderStat {};
    if (!Check_Folders(folder, folderStat, why))
        return nullptr;

    // O_NONBLOCK: a FIFO planted at the path must not block the open.
    constexpr int FLAGS = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    Fd fd(open(path.c_str(), FLAGS));
    if (fd.Get() < 0 && errno == ENOENT && kind == Kind::Library) {
        // In the board's group folder the lock is the group's; elsewhere
        // its owner's alone.
        const mode_t mode = (folderStat.st_mode & S_ISGID) != 0 ? 0660 : 0600;
        fd.Reset(Create(path, mode, why));
        if (fd.Get() < 0 && errno == EEXIST)
            fd.Reset(open(path.c_str(), FLAGS));
        else if (fd.Get() < 0)
            return nullptr;
    }
    if (fd.Get() < 0) {
        if (errno == ELOOP)
            why = "it is a symbolic link";
        else if (errno == EACCES)
            why = "permission denied: only its owner and the members of the group " + Group_Name(folderStat.st_gid) +
                  " may use this board";
        else
            why = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    if (!Check_File(st, folderStat, why))
        return nullptr;

    // A driver's file is the driver's to read; a file that another user may
    // write is never read, mapped or trusted: the kernel holds the lock.
    if (kind == Kind::Drivers || Shared_With_Others(st)) {
        std::unique_ptr<LockFile> lock(new LockFile(path, fd.Get(), nullptr));
        lock->kernel_ = std::make_unique<KernelLock>(fd.Release(), LOCK_BYTE);
        return lock;
    }

    const auto size = static_cast<std::size_t>(st.st_size);
    Layout empty{};
    void *data = size < sizeof(Layout) ? nullptr
                                       : mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (data == MAP_FAILED) {
        why = std::string("cannot map it: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<LockFile> lock(new LockFile(path, fd.Release(), data));
    if (!Check_Layout(data != nullptr ? *static_cast<const Layout *>(data) : empty, size, why))
        return nullptr;

    // Alone with the file, nobody can be holding the mutex or be about to:
    // set it up afresh, whatever a holder that died before a reboot, or a
    // copy, left in it.
    if (Presence_Try_Alone(lock->fd_)) {
        if (const int error = Mutex_Init(lock->Mutex()); error != 0) {
            why = std::string("cannot set it up: ") + std::strerror(error);
            return nullptr;
        }
    }
    if (!Presence_Share(lock->fd_, OPEN_PATIENCE)) {
        why = errno == EAGAIN || errno == EACCES ? "another process started opening it and does not finish (stopped?)"
                                                 : std::string("cannot share it: ") + std::strerror(errno);
        return nullptr;
    }
    return lock;
}

LockFile::LockFile(std::string path, int fd, void *data) : path_(std::move(path)), fd_(fd), data_(data) {}

LockFile::~LockFile()
{
    if (data_ != nullptr)
        munmap(data_, sizeof(Layout));
    // The kernel's lock owns the descriptor.
    if (kernel_ == nullptr)
        close(fd_);
}

pthread_mutex_t &LockFile::Mutex() const { return static_cast<Layout *>(data_)->mutex; }

Outcome LockFile::Acquire(std::chrono::nanoseconds patience, int &error)
{
    return kernel_ != nullptr ? kernel_->Acquire(patience, error) : Mutex_Acquire(Mutex(), patience, error);
}

void LockFile::Release()
{
    if (kernel_ != nullptr)
        kernel_->Release();
    else
        Mutex_Release(Mutex());
}

pid_t LockFile::Holder() const { return kernel_ != nullptr ? kernel_->Holder() : Mutex_Holder(Mutex()); }

} // namespace kestrun::board_lock
