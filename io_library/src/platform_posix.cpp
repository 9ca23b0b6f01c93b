#include "platform.h"

#include "last_error.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kestrun::platform {

const char *const DRIVER_FILE_NAME = "libWinIo32.so";

ModuleHandle Module_Load(const char *fileName)
{
    // A name without a slash is searched along LD_LIBRARY_PATH, this
    // library's RUNPATH and the system's directories; the current directory
    // is not among them. RTLD_LOCAL keeps the driver's symbols to itself.
    return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

EntryAddress Module_Entry(ModuleHandle module, const char *name)
{
    return reinterpret_cast<EntryAddress>(dlsym(module, name));
}

void Module_Free(ModuleHandle module) { dlclose(module); }

LoadFailure Module_Load_Failure()
{
    const char *why = dlerror();
    const std::string reason = why != nullptr ? why : "";
    return {reason.empty() || reason.find("No such file") != std::string::npos, reason};
}

std::string Module_Path(ModuleHandle module)
{
    link_map *map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
        map->l_name[0] == '\0')
        return DRIVER_FILE_NAME;
    // Found through a RUNPATH such as $ORIGIN/../lib: name the real folder.
    char *real = realpath(map->l_name, nullptr);
    std::string path = real != nullptr ? real : map->l_name;
    std::free(real);
    return path;
}

std::string Port_IO_Hint()
{
    // ioperm() and iopl(), which a hardware driver starts with, take
    // CAP_SYS_RAWIO in the effective set.
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return ""; // unknown: do not blame the permissions
    if ((data[CAP_TO_INDEX(CAP_SYS_RAWIO)].effective & CAP_TO_MASK(CAP_SYS_RAWIO)) != 0)
        return "";
    return "not permitted to use the board's I/O ports: run as root, or grant CAP_SYS_RAWIO";
}

#ifdef KESTRUN_IO_NO_MACHINE_LOCK
// A build for measuring what the machine-wide lock costs; never shipped.
bool Machine_Lock_Acquire() { return true; }
void Machine_Lock_Release() {}
#else

namespace {

constexpr const char *DEFAULT_LOCK_PATH = "/run/lock/kestrun-io.lock";
constexpr std::int64_t NS_PER_MS = 1'000'000;

// The open lock file, kept for the life of the process; -1 until opened.
// Only touched under the library's in-process lock.
int lockFile = -1;
const char *lockPath = DEFAULT_LOCK_PATH; // for messages

void Lock_Unusable(const std::string &why)
{
    Set_Error(KESTRUN_IO_LOCK_UNUSABLE, std::string("the board's lock ") + lockPath + " cannot be used: " + why);
}

std::int64_t Monotonic_Ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A forked child shares the parent's open file description, and with it the
// parent's file lock: both would hold "the" lock at once. The child opens a
// description of its own on its first operation instead.
void Forget_Lock_File_In_Child()
{
    if (lockFile >= 0)
        close(lockFile);
    lockFile = -1;
}

// The lock file: $KESTRUN_IO_LOCK or the default, made when missing. In
// secure mode (set-ID or file capabilities) the variable is ignored, so that
// whoever starts a privileged program cannot point its lock elsewhere. A
// symlink, anything but a regular file, and a relative path are refused.
int Open_Lock_File()
{
    const char *path = secure_getenv("KESTRUN_IO_LOCK");
    if (path == nullptr || *path == '\0')
        path = DEFAULT_LOCK_PATH;
    lockPath = path;
    if (path[0] != '/') {
        Lock_Unusable("not an absolute path");
        return -1;
    }
    // Read-only is enough for flock(), so every user can take the lock
    // whoever made the file; O_NONBLOCK keeps a FIFO planted there from
    // blocking the open.
    constexpr int FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = open(path, FLAGS);
    if (fd < 0 && errno == ENOENT) {
        // Only ever a new file; an existing one, possibly another user's in a
        // sticky folder such as /run/lock, is opened as it is.
        fd = open(path, FLAGS | O_CREAT | O_EXCL, 0644);
        if (fd >= 0)
            fchmod(fd, 0644); // whatever the umask: other users must open it too
        else if (errno == EEXIST)
            fd = open(path, FLAGS);
    }
    if (fd < 0) {
        Lock_Unusable(errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        Lock_Unusable("not a regular file");
        return -1;
    }
    static const bool forkHandled = pthread_atfork(nullptr, nullptr, Forget_Lock_File_In_Child) == 0;
    (void)forkHandled;
    return fd;
}

// One attempt: true when taken; false when another holds it. `unusable` is
// set for any other error.
bool Try_Lock(bool &unusable)
{
    if (flock(lockFile, LOCK_EX | LOCK_NB) == 0)
        return true;
    unusable = errno != EWOULDBLOCK && errno != EINTR;
    if (unusable)
        Lock_Unusable(std::strerror(errno));
    return false;
}

bool Lock_Timed_Out()
{
    Set_Error(KESTRUN_IO_LOCK_TIMEOUT, std::string("the board's lock ") + lockPath +
                                           " was held by another program for over " +
                                           std::to_string(MACHINE_LOCK_PATIENCE_MS / 1000) + " s");
    return false;
}

} // namespace

// flock() cannot wait with a time limit, so a waiter polls: first yielding
// the processor (a holder keeps the lock for a few port accesses, some
// microseconds), then sleeping ever longer, up to a millisecond, until the
// patience runs out. A holder that died gave the lock back with its files.
bool Machine_Lock_Acquire()
{
    if (lockFile < 0) {
        lockFile = Open_Lock_File();
        if (lockFile < 0)
            return false;
    }
    bool unusable = false;
    if (Try_Lock(unusable))
        return true;
    if (unusable)
        return false;

    constexpr int YIELDS = 200;
    const std::int64_t deadline = Monotonic_Ns() + MACHINE_LOCK_PATIENCE_MS * NS_PER_MS;
    std::int64_t sleepNs = 20'000;
    for (int attempt = 0;; ++attempt) {
        const std::int64_t now = Monotonic_Ns();
        if (now >= deadline)
            return Lock_Timed_Out();
        if (attempt < YIELDS) {
            sched_yield();
        } else {
            const std::int64_t nap = std::min(sleepNs, deadline - now);
            const timespec ts{0, static_cast<long>(nap)};
            nanosleep(&ts, nullptr);
            sleepNs = std::min<std::int64_t>(sleepNs * 2, NS_PER_MS);
        }
        if (Try_Lock(unusable))
            return true;
        if (unusable)
            return false;
    }
}

void Machine_Lock_Release() { flock(lockFile, LOCK_UN); }

#endif

} // namespace kestrun::platform
