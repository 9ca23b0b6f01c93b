#include "platform.h"

#include "board_lock.h"
#include "last_error.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <link.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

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

void Log_Start_Failure(const char *reason)
{
    // Once per process: a child made by fork() is a process of its own and
    // tells its own failure, under its own process id.
    static pid_t loggedBy = 0;
    const pid_t self = getpid();
    if (loggedBy == self)
        return;
    loggedBy = self;
    const int savedErrno = errno;
    // No openlog(): a library that called it would replace the program's own
    // ident, options and facility for the rest of the process, and syslog(3)
    // has no way to put them back (closelog() only forgets them). syslog()
    // alone keeps whatever the program chose; a program that chose nothing
    // gets its own name as the ident, which tells the administrator which
    // program failed (journald adds its process id either way). The facility
    // travels in the priority, and the library names itself in the text.
    syslog(LOG_USER | LOG_WARNING, "Kestrun_IO: the library could not start: %s", reason);
    errno = savedErrno;
}

#ifdef KESTRUN_IO_NO_MACHINE_LOCK
// A build for measuring what the machine-wide lock costs; never shipped.
bool Machine_Lock_Open(const char *) { return true; }
void Machine_Lock_Close() {}
bool Machine_Lock_Acquire() { return true; }
void Machine_Lock_Release() {}
#else

namespace {

constexpr const char *DEFAULT_LOCK_FOLDER = "/run/kestrun-io";
constexpr const char *DEFAULT_LOCK_PATH = "/run/kestrun-io/lock";
// The folder as packaging/systemd/kestrun-io.tmpfiles makes it at boot: root's,
// the board group's, set-group-ID so that every lock file made in it is the
// group's, and closed to everybody else.
constexpr const char *LOCK_FOLDER_GROUP = "kestrun-io";
constexpr mode_t LOCK_FOLDER_MODE = 02770;

// The board's lock, open from the driver's start to its shutdown. Only
// touched under the library's in-process lock. A forked child takes it in
// its own name: the mutex by its thread id, the kernel's lock through a
// description of the file that board_lock opens for it at the fork.
std::unique_ptr<board_lock::LockFile> machineLock;

std::string Lock_Name(const std::string &path) { return "the board's lock " + path; }

gid_t Lock_Folder_Group()
{
    char buffer[1024];
    group entry{};
    group *found = nullptr;
    if (getgrnam_r(LOCK_FOLDER_GROUP, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->gr_gid;
    return 0;
}

// Where the tmpfiles.d entry has not run (a hand install on a system without
// systemd, or before its next boot), root makes the machine's lock folder as
// the entry would: complete under a private name, then given its name in one
// step that never replaces a folder another process made meanwhile (that one
// is then checked like any other). Without the group, the folder is root's
// alone.
bool Make_Lock_Folder(std::string &why)
{
    std::string name = std::string(DEFAULT_LOCK_FOLDER) + ".new.XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
        why = "cannot make its folder " + std::string(DEFAULT_LOCK_FOLDER) + ": " + std::strerror(errno);
        return false;
    }
    // chmod() after chown(): a change of owner may clear the set-group-ID bit.
    bool made = chown(name.c_str(), 0, Lock_Folder_Group()) == 0 && chmod(name.c_str(), LOCK_FOLDER_MODE) == 0 &&
                renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, DEFAULT_LOCK_FOLDER, RENAME_NOREPLACE) == 0;
    const int error = errno;
    if (made)
        return true;
    rmdir(name.c_str());
    if (error == EEXIST)
        return true;
    why = "cannot make its folder " + std::string(DEFAULT_LOCK_FOLDER) + ": " + std::strerror(error);
    return false;
}

} // namespace

// The driver's own lock for the board it drives comes first (the simulated
// board's is its state file, whatever path reached it); else
// $KESTRUN_IO_LOCK, else the machine's. In secure mode (set-ID or file
// capabilities) the variable is ignored, so that whoever starts a privileged
// program cannot move its lock.
bool Machine_Lock_Open(const char *fromDriver)
{
    machineLock.reset();
    const bool drivers = fromDriver != nullptr && *fromDriver != '\0';
    const char *path = fromDriver;
    if (!drivers)
        path = secure_getenv("KESTRUN_IO_LOCK");
    if (path == nullptr || *path == '\0')
        path = DEFAULT_LOCK_PATH;
    std::string why;
    struct stat folder {};
    if (std::strcmp(path, DEFAULT_LOCK_PATH) == 0 && geteuid() == 0 && lstat(DEFAULT_LOCK_FOLDER, &folder) != 0 &&
        errno == ENOENT && !Make_Lock_Folder(why)) {
        Set_Error(KESTRUN_IO_LOCK_UNUSABLE, Lock_Name(path) + " cannot be used: " + why);
        return false;
    }
    machineLock = board_lock::LockFile::Open(
        path, why, drivers ? board_lock::LockFile::Kind::Drivers : board_lock::LockFile::Kind::Library);
    if (machineLock)
        return true;
    if (std::strcmp(path, DEFAULT_LOCK_PATH) == 0 && why.find("does not exist") != std::string::npos)
        why += " (made at boot for root and the group kestrun-io by the tmpfiles.d entry that the packages and "
               "'cmake --install' put in place, and by the first program that uses the board as root; "
               "'systemd-tmpfiles --create kestrun-io.conf' makes it now)";
    Set_Error(KESTRUN_IO_LOCK_UNUSABLE, Lock_Name(path) + " cannot be used: " + why);
    return false;
}

void Machine_Lock_Close() { machineLock.reset(); }

bool Machine_Lock_Acquire()
{
    int error = 0;
    switch (machineLock->Acquire(std::chrono::milliseconds(MACHINE_LOCK_PATIENCE_MS), error)) {
    case board_lock::Outcome::Taken: return true;
    case board_lock::Outcome::Busy: {
        std::string holder;
        if (const pid_t id = machineLock->Holder(); id != 0)
            holder = (machineLock->By_Kernel() ? " (process " : " (thread ") + std::to_string(id) + ")";
        Set_Error(KESTRUN_IO_LOCK_TIMEOUT, Lock_Name(machineLock->Path()) + " was held by another program" + holder +
                                               " for over " + std::to_string(MACHINE_LOCK_PATIENCE_MS / 1000) + " s");
        return false;
    }
    case board_lock::Outcome::Unusable: break;
    }
    Set_Error(KESTRUN_IO_LOCK_UNUSABLE,
              Lock_Name(machineLock->Path()) + " cannot be used: " + std::strerror(error) + "; remove it");
    return false;
}

void Machine_Lock_Release() { machineLock->Release(); }

#endif

} // namespace kestrun::platform
