#include "platform.h"

#include "board_lock.h"
#include "last_error.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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

#ifdef KESTRUN_IO_NO_MACHINE_LOCK
// A build for measuring what the machine-wide lock costs; never shipped.
bool Machine_Lock_Open(const char *) { return true; }
void Machine_Lock_Close() {}
bool Machine_Lock_Acquire() { return true; }
void Machine_Lock_Release() {}
#else

namespace {

constexpr const char *DEFAULT_LOCK_PATH = "/run/kestrun-io/lock";

// The board's lock, open from the driver's start to its shutdown. Only
// touched under the library's in-process lock. A forked child takes it in
// its own name: the mutex by its thread id, the kernel's lock through a
// description of the file that board_lock opens for it at the fork.
std::unique_ptr<board_lock::LockFile> machineLock;

std::string Lock_Name(const std::string &path) { return "the board's lock " + path; }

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
    machineLock = board_lock::LockFile::Open(
        path, why, drivers ? board_lock::LockFile::Kind::Drivers : board_lock::LockFile::Kind::Library);
    if (machineLock)
        return true;
    if (std::strcmp(path, DEFAULT_LOCK_PATH) == 0 && why.find("does not exist") != std::string::npos)
        why += " (the kestrun-io packages make it at boot, for root and the group kestrun-io; "
               "'systemd-tmpfiles --create' makes it now)";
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
