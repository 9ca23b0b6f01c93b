// The board's lock on Linux for the library (see platform.h): the driver's
// own, $KESTRUN_IO_LOCK, or the machine's in /run/kestrun-io, over
// board_lock's robust mutex in a shared file.
#include "platform.h"

#include "board_lock.h"
#include "last_error.h"

#include <grp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace kestrun::platform {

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

} // namespace kestrun::platform
