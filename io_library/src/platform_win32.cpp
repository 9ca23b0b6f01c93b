#include "platform.h"

#include <windows.h>

#include <cstdlib>

namespace kestrun::platform {

const char *const DRIVER_FILE_NAME = "WinIo32.dll";

ModuleHandle Module_Load(const char *fileName)
{
    // The application's folder and the system folders, never the current
    // directory: whoever controls the current directory must not be able to
    // plant a driver that runs in this process.
    return LoadLibraryExA(fileName, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

EntryAddress Module_Entry(ModuleHandle module, const char *name)
{
    return reinterpret_cast<EntryAddress>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void Module_Free(ModuleHandle module) { FreeLibrary(static_cast<HMODULE>(module)); }

#ifdef KESTRUN_IO_NO_MACHINE_LOCK
bool Machine_Lock_Acquire() { return true; }
void Machine_Lock_Release() {}
#else

namespace {

// The mutex that hardware-monitoring programs on Windows take around their
// own ISA/LPC port accesses: sharing it keeps the configuration bank's index
// register safe from them too, not only from other users of this library.
constexpr const char *DEFAULT_MUTEX_NAME = "Global\\Access_ISABUS.HTP.Method";

// Opened once, kept for the life of the process; only touched under the
// library's in-process lock.
HANDLE machineMutex = nullptr;

HANDLE openMachineMutex()
{
    // $KESTRUN_IO_LOCK names another mutex (for instance "Local\\name"), so
    // that tests and simulated boards keep out of the real board's way.
    const char *name = std::getenv("KESTRUN_IO_LOCK");
    if (name == nullptr || *name == '\0')
        name = DEFAULT_MUTEX_NAME;
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    // Made by a more privileged process, it may only be opened for waiting
    // and releasing.
    if (mutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED)
        mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    return mutex;
}

} // namespace

bool Machine_Lock_Acquire()
{
    if (machineMutex == nullptr) {
        machineMutex = openMachineMutex();
        if (machineMutex == nullptr)
            return false;
    }
    switch (WaitForSingleObject(machineMutex, MACHINE_LOCK_PATIENCE_MS)) {
    case WAIT_OBJECT_0: return true;
    case WAIT_ABANDONED:
        // Its holder ended without releasing it: every sequence it ran was
        // complete on the board's side but the last, and ours starts afresh
        // with a read.
        return true;
    default: return false;
    }
}

void Machine_Lock_Release() { ReleaseMutex(machineMutex); }

#endif

} // namespace kestrun::platform
