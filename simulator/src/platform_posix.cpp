// The simulator's system layer on Linux: a shared file mapping, a lock word
// inside it that every process of the board shares, the system clocks.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kestrun::sim::platform {

namespace {

using Problem = StateFileError::Problem;

StateFileError Io_Error(const std::string &what, int error)
{
    return StateFileError(Problem::Io, what + ": " + std::strerror(error));
}

std::int64_t Clock_Ns(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// getpid() and gettid() are system calls every time; the board asks on
// every access.
std::atomic<std::uint32_t> cachedPid{0};
thread_local std::uint32_t cachedTid = 0;
void Forget_Ids()
{
    cachedPid.store(0, std::memory_order_relaxed);
    cachedTid = 0; // the forking thread's, the only one a child has
}
[[gnu::constructor]] void Watch_Forks() { pthread_atfork(nullptr, nullptr, Forget_Ids); }

std::uint32_t Thread_Id()
{
    if (cachedTid == 0)
        cachedTid = static_cast<std::uint32_t>(gettid());
    return cachedTid;
}

class FileMapping final : public Mapping {
public:
    FileMapping(int fd, void *data, std::size_t size) : fd_(fd), data_(data), size_(size)
    {
        struct stat st {};
        if (fstat(fd_, &st) == 0) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
    }
    ~FileMapping() override
    {
        if (data_ != nullptr)
            munmap(data_, size_);
        close(fd_);
    }
    void *Data() override { return data_; }
    std::size_t Size() const override { return size_; }
    bool Still_At(const std::string &path) const override
    {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            return errno != ENOENT && errno != ENOTDIR;
        return st.st_dev == dev_ && st.st_ino == ino_;
    }
    bool Is(const struct stat &st) const { return st.st_dev == dev_ && st.st_ino == ino_; }

private:
    int fd_;
    void *data_;
    std::size_t size_;
    dev_t dev_{};
    ino_t ino_{};
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int Get() const { return fd_; }
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A complete new state file under a private name beside `path`; its name.
std::string Make_Fresh_File(const std::string &path, std::size_t size, const std::function<void(void *)> &fill, Fd &fd)
{
    std::string name = path + ".new.XXXXXX";
    // mkostemp creates the file owner-only (0600).
    fd.Reset(mkostemp(name.data(), O_CLOEXEC));
    if (fd.Get() < 0)
        throw Io_Error("cannot create state file " + path, errno);
    if (ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) {
        const int error = errno;
        unlink(name.c_str());
        throw Io_Error("cannot create state file " + path, error);
    }
    void *data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    if (data == MAP_FAILED) {
        const int error = errno;
        unlink(name.c_str());
        throw Io_Error("cannot map state file " + path, error);
    }
    fill(data);
    munmap(data, size);
    return name;
}

} // namespace

Time Now() { return Time{Clock_Ns(CLOCK_MONOTONIC), Clock_Ns(CLOCK_REALTIME)}; }

std::uint32_t Process_Id()
{
    std::uint32_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<std::uint32_t>(getpid());
        cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

std::string Boot_Id()
{
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string line;
        std::getline(in, line);
        return line;
    }();
    return id;
}

std::string Default_State_Folder()
{
    std::string folder;
    bool shared = false;
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        folder = std::string(runtime) + "/kestrun-sim";
    } else {
        // The temporary folder is everybody's: the folder is ours only if we
        // made it, nobody else may write into it, and it is no symlink.
        const char *tmp = std::getenv("TMPDIR");
        folder = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/kestrun-sim-" + std::to_string(geteuid());
        shared = true;
    }
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw Io_Error("cannot create the state folder " + folder, errno);
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0)
        throw Io_Error("cannot use the state folder " + folder, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (shared && (st.st_mode & 077) != 0))
        throw StateFileError(Problem::Io, folder + " is not a private folder of this user; set KESTRUN_SIM_STATE "
                                                   "or --state to a state file in a folder of your own");
    return folder;
}

std::unique_ptr<Mapping> Map_State_File(const std::string &path, std::size_t size,
                                        const std::function<void(void *)> &fill,
                                        const std::function<void(void *, std::size_t)> &check, bool replace)
{
    Fd fd;
    if (replace) {
        const std::string fresh = Make_Fresh_File(path, size, fill, fd);
        if (rename(fresh.c_str(), path.c_str()) != 0) {
            const int error = errno;
            unlink(fresh.c_str());
            throw Io_Error("cannot replace state file " + path, error);
        }
    } else {
        fd.Reset(open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (fd.Get() < 0 && errno == ENOENT) {
            const std::string fresh = Make_Fresh_File(path, size, fill, fd);
            // link() gives the complete file its name, and fails rather than
            // replace a file that another process made meanwhile.
            const bool linked = link(fresh.c_str(), path.c_str()) == 0;
            const int error = errno;
            unlink(fresh.c_str());
            if (!linked) {
                if (error != EEXIST)
                    throw Io_Error("cannot create state file " + path, error);
                fd.Reset(open(path.c_str(), O_RDWR | O_CLOEXEC));
            }
        }
        if (fd.Get() < 0)
            throw Io_Error("cannot open state file " + path, errno);
    }

    struct stat st {};
    if (fstat(fd.Get(), &st) != 0)
        throw Io_Error("cannot open state file " + path, errno);
    if (!S_ISREG(st.st_mode))
        throw StateFileError(Problem::NotOurs, path + " is not a kestrun-sim state file (not a regular file); point "
                                                      "--state or KESTRUN_SIM_STATE at another file");

    // Opening processes take turns, so that one repairing the file (see
    // check) is never seen half done; an opener that never finishes (a
    // stopped process) must not keep everybody out.
    const auto openDeadline = std::chrono::steady_clock::now() + OPEN_PATIENCE;
    while (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            throw Io_Error("cannot lock state file " + path, errno);
        if (std::chrono::steady_clock::now() >= openDeadline)
            throw StateFileError(Problem::Busy, path +
                                                    " is busy: another process started opening it and does not "
                                                    "finish (stopped?); 'kestrun-sim reset --state " +
                                                    path + "' starts a fresh board there");
        const timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    const auto fileSize = static_cast<std::size_t>(st.st_size);
    const std::size_t mapped = std::min(fileSize, size);
    void *data = nullptr;
    if (mapped > 0) {
        data = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
        if (data == MAP_FAILED)
            throw Io_Error("cannot map state file " + path, errno);
    }
    const int raw = fd.Release();
    // Should check throw, the mapping's end closes the file and so unlocks it.
    auto mapping = std::make_unique<FileMapping>(raw, data, mapped);
    check(data, fileSize);
    flock(raw, LOCK_UN);
    return mapping;
}

// The lock is one 32-bit word: 0 when free, else the holder's thread id,
// with the top bit set while others may be waiting on it (a futex on the
// shared mapping wakes one of them). Taking it free costs no system call.
namespace {

constexpr std::uint32_t WAITERS = 0x8000'0000u;
constexpr std::uint32_t HOLDER = 0x3FFF'FFFFu;    // thread ids are below 2^22
constexpr std::uint32_t MAX_THREAD_ID = 1u << 22; // the kernel's highest pid_max

std::atomic<std::uint32_t> &Lock_Word(void *storage)
{
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    return *static_cast<std::atomic<std::uint32_t> *>(storage);
}

std::int64_t Monotonic_Ns() { return Clock_Ns(CLOCK_MONOTONIC); }

constexpr int SPINS = 200;

inline void Cpu_Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

void Futex_Wait(std::atomic<std::uint32_t> &word, std::uint32_t expected, std::int64_t ns)
{
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // Shared, not FUTEX_PRIVATE: the waiters are other processes.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

void Futex_Wake_One(std::atomic<std::uint32_t> &word)
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Whether thread `tid` may be holding the lock of `file`: it exists and its
// process has this very file open (every Board keeps its file open). A
// process we may not look into is taken to be holding it.
bool May_Hold(std::uint32_t tid, const FileMapping &file)
{
    if (tid == 0 || tid >= MAX_THREAD_ID || tid == Thread_Id())
        return false;
    const std::string fds = "/proc/" + std::to_string(tid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (dir == nullptr)
        return errno == EACCES || errno == EPERM;
    bool found = false;
    while (const dirent *entry = readdir(dir)) {
        struct stat st {};
        if (entry->d_name[0] != '.' && fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 && file.Is(st)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// "process 1234 (kestrun-io, stopped)", for messages.
std::string Describe_Holder(std::uint32_t tid)
{
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    std::string line, name = "?", state, tgid = std::to_string(tid);
    while (std::getline(status, line)) {
        const auto value = [&] {
            const auto at = line.find_first_not_of(" \t", line.find(':') + 1);
            return at == std::string::npos ? std::string() : line.substr(at);
        };
        if (line.starts_with("Name:"))
            name = value();
        else if (line.starts_with("State:"))
            state = value();
        else if (line.starts_with("Tgid:"))
            tgid = value();
    }
    // "T (stopped)" -> "stopped"
    if (const auto open = state.find('('); open != std::string::npos)
        state = state.substr(open + 1, state.find(')') - open - 1);
    return "process " + tgid + " (" + name + (state.empty() ? "" : ", " + state) + ")";
}

} // namespace

void Lock_Init(void *storage) { std::memset(storage, 0, LOCK_STORAGE); }

bool Lock_Acquire(void *storage, const Mapping &file, std::chrono::nanoseconds patience, std::string &holder)
{
    auto &word = Lock_Word(storage);
    const std::uint32_t me = Thread_Id();
    std::uint32_t seen = 0;
    if (word.compare_exchange_strong(seen, me, std::memory_order_acquire, std::memory_order_relaxed))
        return true;

    // A step takes a fraction of a microsecond: spin a little before going
    // to sleep, which costs a system call on each side.
    for (int spin = 0; spin < SPINS; ++spin) {
        Cpu_Relax();
        seen = word.load(std::memory_order_relaxed);
        if (seen == 0 && word.compare_exchange_weak(seen, me, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }

    // A live holder keeps the lock for one step; only one that is gone,
    // stopped or garbage is still there after FIRST_CHECK.
    constexpr std::int64_t FIRST_CHECK = 10'000'000, RECHECK = 100'000'000;
    const auto &mapping = static_cast<const FileMapping &>(file);
    const std::int64_t start = Monotonic_Ns();
    const std::int64_t deadline = start + patience.count();
    std::int64_t nextCheck = start + FIRST_CHECK;
    while (true) {
        seen = word.load(std::memory_order_relaxed);
        // Whoever takes the lock from here on marks it as waited for: other
        // waiters may still be asleep on it.
        const std::uint32_t mine = me | WAITERS;
        if (seen == 0) {
            if (word.compare_exchange_strong(seen, mine, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
            continue;
        }
        const std::uint32_t tid = seen & HOLDER;
        if (tid == 0 || tid >= MAX_THREAD_ID || tid == me) {
            // Garbage, or a word left by a thread of ours that no longer
            // holds it: no live holder can be behind it.
            if (word.compare_exchange_strong(seen, mine, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
            continue;
        }
        if ((seen & WAITERS) == 0) {
            if (!word.compare_exchange_strong(seen, seen | WAITERS, std::memory_order_relaxed))
                continue;
            seen |= WAITERS;
        }
        const std::int64_t now = Monotonic_Ns();
        if (now >= nextCheck) {
            if (!May_Hold(tid, mapping)) {
                if (word.compare_exchange_strong(seen, mine, std::memory_order_acquire, std::memory_order_relaxed))
                    return true;
                continue;
            }
            nextCheck = now + RECHECK;
        }
        if (now >= deadline) {
            holder = Describe_Holder(tid);
            return false;
        }
        Futex_Wait(word, seen, std::min(nextCheck, deadline) - now);
    }
}

void Lock_Release(void *storage)
{
    auto &word = Lock_Word(storage);
    if ((word.exchange(0, std::memory_order_release) & WAITERS) != 0)
        Futex_Wake_One(word);
}

} // namespace kestrun::sim::platform
