// The simulator's system layer on Linux: a shared file mapping, a robust
// process-shared mutex inside it, the system clocks.
#include "platform.h"

#include <fcntl.h>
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

StateFileError ioError(const std::string &what, int error)
{
    return StateFileError(Problem::Io, what + ": " + std::strerror(error));
}

std::int64_t clockNs(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// getpid() is a system call every time; the board asks on every access.
std::atomic<std::uint32_t> cachedPid{0};
void forgetPid() { cachedPid.store(0, std::memory_order_relaxed); }
[[gnu::constructor]] void watchForks() { pthread_atfork(nullptr, nullptr, forgetPid); }

class FileMapping final : public Mapping {
public:
    FileMapping(int fd, void *data, std::size_t size) : fd_(fd), data_(data), size_(size) {}
    ~FileMapping() override
    {
        if (data_ != nullptr)
            munmap(data_, size_);
        close(fd_);
    }
    void *data() override { return data_; }
    std::size_t size() const override { return size_; }

private:
    int fd_;
    void *data_;
    std::size_t size_;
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
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A complete new state file under a private name beside `path`; its name.
std::string makeFreshFile(const std::string &path, std::size_t size, const std::function<void(void *)> &fill,
                          Fd &fd)
{
    std::string name = path + ".new.XXXXXX";
    // mkostemp creates the file owner-only (0600).
    fd.reset(mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0)
        throw ioError("cannot create state file " + path, errno);
    if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        const int error = errno;
        unlink(name.c_str());
        throw ioError("cannot create state file " + path, error);
    }
    void *data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) {
        const int error = errno;
        unlink(name.c_str());
        throw ioError("cannot map state file " + path, error);
    }
    fill(data);
    munmap(data, size);
    return name;
}

} // namespace

Time now()
{
    return Time{clockNs(CLOCK_MONOTONIC), clockNs(CLOCK_REALTIME)};
}

std::uint32_t processId()
{
    std::uint32_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<std::uint32_t>(getpid());
        cachedPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

std::string bootId()
{
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string line;
        std::getline(in, line);
        return line;
    }();
    return id;
}

std::string defaultStateFolder()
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
        throw ioError("cannot create the state folder " + folder, errno);
    struct stat st{};
    if (lstat(folder.c_str(), &st) != 0)
        throw ioError("cannot use the state folder " + folder, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (shared && (st.st_mode & 077) != 0))
        throw StateFileError(Problem::Io, folder + " is not a private folder of this user; set KESTRUN_SIM_STATE "
                                                   "or --state to a state file in a folder of your own");
    return folder;
}

std::unique_ptr<Mapping> mapStateFile(const std::string &path, std::size_t size,
                                      const std::function<void(void *)> &fill,
                                      const std::function<void(void *, std::size_t)> &check, bool replace)
{
    Fd fd;
    if (replace) {
        const std::string fresh = makeFreshFile(path, size, fill, fd);
        if (rename(fresh.c_str(), path.c_str()) != 0) {
            const int error = errno;
            unlink(fresh.c_str());
            throw ioError("cannot replace state file " + path, error);
        }
    } else {
        fd.reset(open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (fd.get() < 0 && errno == ENOENT) {
            const std::string fresh = makeFreshFile(path, size, fill, fd);
            // link() gives the complete file its name, and fails rather than
            // replace a file that another process made meanwhile.
            const bool linked = link(fresh.c_str(), path.c_str()) == 0;
            const int error = errno;
            unlink(fresh.c_str());
            if (!linked) {
                if (error != EEXIST)
                    throw ioError("cannot create state file " + path, error);
                fd.reset(open(path.c_str(), O_RDWR | O_CLOEXEC));
            }
        }
        if (fd.get() < 0)
            throw ioError("cannot open state file " + path, errno);
    }

    struct stat st{};
    if (fstat(fd.get(), &st) != 0)
        throw ioError("cannot open state file " + path, errno);
    if (!S_ISREG(st.st_mode))
        throw StateFileError(Problem::NotOurs, path + " is not a kestrun-sim state file (not a regular file); point "
                                                      "--state or KESTRUN_SIM_STATE at another file");

    // Opening processes take turns, so that one repairing the file (see
    // check) is never seen half done.
    while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            throw ioError("cannot lock state file " + path, errno);
    }
    const auto fileSize = static_cast<std::size_t>(st.st_size);
    const std::size_t mapped = std::min(fileSize, size);
    void *data = nullptr;
    if (mapped > 0) {
        data = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (data == MAP_FAILED)
            throw ioError("cannot map state file " + path, errno);
    }
    const int raw = fd.release();
    // Should check throw, the mapping's end closes the file and so unlocks it.
    auto mapping = std::make_unique<FileMapping>(raw, data, mapped);
    check(data, fileSize);
    flock(raw, LOCK_UN);
    return mapping;
}

static_assert(sizeof(pthread_mutex_t) <= LOCK_STORAGE);

void lockInit(void *storage)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // A process killed while holding the lock must not stop the board.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(static_cast<pthread_mutex_t *>(storage), &attr);
    pthread_mutexattr_destroy(&attr);
}

void lockAcquire(void *storage)
{
    auto *mutex = static_cast<pthread_mutex_t *>(storage);
    const int result = pthread_mutex_lock(mutex);
    if (result == EOWNERDEAD) {
        // Every step writes its trace entry before admitting it and changes
        // registers byte by byte, so what the dead holder left is usable.
        pthread_mutex_consistent(mutex);
        return;
    }
    if (result != 0)
        throw std::runtime_error(std::string("the board's lock failed: ") + std::strerror(result));
}

void lockRelease(void *storage)
{
    pthread_mutex_unlock(static_cast<pthread_mutex_t *>(storage));
}

} // namespace kestrun::sim::platform
