// The simulator's system layer on Linux: a shared file mapping, a lock
// that every process of the board shares, the system clocks.
#include "platform.h"

#include "board_lock.h"

#include <kestrun/fd.h>

#include <fcntl.h>
#include <pwd.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// getpid() is a system call every time; the board asks on every access.
std::atomic<std::uint32_t> cachedPid{0};
void Forget_Pid() { cachedPid.store(0, std::memory_order_relaxed); }
[[gnu::constructor]] void Watch_Forks() { pthread_atfork(nullptr, nullptr, Forget_Pid); }

// The state file's byte that the kernel's lock of the board's steps takes
// (after those of board_lock.h: the library's lock of the board is
// board_lock::LOCK_BYTE of the same file).
constexpr off_t STEP_LOCK_BYTE = board_lock::LOCK_BYTE + 1;

class FileMapping final : public Mapping {
public:
    FileMapping(int fd, void *data, std::size_t size) : fd_(fd), data_(data), size_(size)
    {
        struct stat st {};
        if (fstat(fd_, &st) == 0) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
            shared_ = board_lock::Shared_With_Others(st);
        }
    }
    // Where another user may write the file, the robust mutex in it could be
    // turned against this process: the kernel holds the lock instead.
    void Set_Up_Lock()
    {
        if (!shared_)
            return;
        const int own = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (own < 0)
            throw Io_Error("cannot set up the board's lock", errno);
        kernelLock_ = std::make_unique<board_lock::KernelLock>(own, STEP_LOCK_BYTE);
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
    // The kernel's lock of the board's steps; null where the mutex in the
    // file is used.
    board_lock::KernelLock *Kernel_Lock() const { return kernelLock_.get(); }

private:
    int fd_;
    void *data_;
    std::size_t size_;
    dev_t dev_{};
    ino_t ino_{};
    bool shared_ = false;
    std::unique_ptr<board_lock::KernelLock> kernelLock_;
};

std::string User_Name(uid_t uid)
{
    char buffer[1024];
    passwd entry{};
    passwd *found = nullptr;
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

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
                                        const std::function<void(void *, std::size_t, bool alone)> &check, bool replace)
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
    // Whoever owns the file can fail or stop this program's board at will;
    // root is trusted with that, nobody else.
    if (st.st_uid != geteuid() && st.st_uid != 0)
        throw StateFileError(Problem::NotOurs, path + " belongs to the user " + User_Name(st.st_uid) + " (uid " +
                                                   std::to_string(st.st_uid) +
                                                   "), who could change this program's board at will; only a state "
                                                   "file of this user's or root's is used");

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
    mapping->Set_Up_Lock();
    // Every process holds a shared presence lock for as long as it has the
    // file open; openers take turns, so none holds it exclusively now.
    const bool alone = board_lock::Presence_Try_Alone(raw);
    check(data, fileSize, alone);
    if (!board_lock::Presence_Share(raw, OPEN_PATIENCE))
        throw Io_Error("cannot share state file " + path, errno);
    flock(raw, LOCK_UN);
    return mapping;
}

// The lock is the board's robust mutex (board_lock.h): free, it costs no
// system call; a holder that dies gives it back through the kernel, whoever
// it ran as; a stopped one keeps others out for the patience only.
namespace {

static_assert(sizeof(pthread_mutex_t) <= LOCK_STORAGE);

pthread_mutex_t &Lock_Mutex(void *storage) { return *static_cast<pthread_mutex_t *>(storage); }

// "process 1234 (kestrun-io, stopped)", for messages.
std::string Describe_Holder(pid_t tid)
{
    if (tid == 0)
        return "another process";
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

void Lock_Init(void *storage)
{
    std::memset(storage, 0, LOCK_STORAGE);
    if (const int error = board_lock::Mutex_Init(Lock_Mutex(storage)); error != 0)
        throw Io_Error("cannot set up the board's lock", error);
}

bool Lock_Acquire(void *storage, const Mapping &file, std::chrono::nanoseconds patience, std::string &holder)
{
    int error = 0;
    board_lock::KernelLock *kernel = static_cast<const FileMapping &>(file).Kernel_Lock();
    switch (kernel != nullptr ? kernel->Acquire(patience, error)
                              : board_lock::Mutex_Acquire(Lock_Mutex(storage), patience, error)) {
    case board_lock::Outcome::Taken: return true;
    case board_lock::Outcome::Busy:
        holder = Describe_Holder(kernel != nullptr ? kernel->Holder() : board_lock::Mutex_Holder(Lock_Mutex(storage)));
        return false;
    case board_lock::Outcome::Unusable: break;
    }
    throw StateFileError(Problem::Io, std::string("the board's lock cannot be used: ") + std::strerror(error) +
                                          "; 'kestrun-sim reset' starts a fresh board");
}

void Lock_Release(void *storage, const Mapping &file)
{
    if (board_lock::KernelLock *kernel = static_cast<const FileMapping &>(file).Kernel_Lock(); kernel != nullptr)
        kernel->Release();
    else
        board_lock::Mutex_Release(Lock_Mutex(storage));
}

} // namespace kestrun::sim::platform
