#include "platform.h"

#include "last_error.h"

#include <windows.h>

#include <sddl.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

namespace {

// The system's words for an error code, without the trailing line break.
std::string System_Message(DWORD code)
{
    char text[256] = "";
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                        text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    if (message.empty())
        message = "error " + std::to_string(code);
    return message;
}

} // namespace

LoadFailure Module_Load_Failure()
{
    const DWORD code = GetLastError();
    return {code == ERROR_MOD_NOT_FOUND || code == ERROR_FILE_NOT_FOUND, System_Message(code)};
}

std::string Module_Path(ModuleHandle module)
{
    char path[MAX_PATH] = "";
    const DWORD length = GetModuleFileNameA(static_cast<HMODULE>(module), path, sizeof path);
    if (length == 0 || length >= sizeof path)
        return DRIVER_FILE_NAME;
    return std::string(path, length);
}

std::string Port_IO_Hint() { return ""; }

void Log_Start_Failure(const char *reason)
{
    // Windows has no system log a plain program may write to without a
    // registered event source; the debugger output is read by a debugger or
    // by DebugView, which is where a developer looks first.
    static bool logged = false;
    if (logged)
        return;
    logged = true;
    const DWORD savedError = GetLastError();
    const std::string text = std::string("Kestrun_IO: the library could not start: ") + reason + "\n";
    OutputDebugStringA(text.c_str());
    SetLastError(savedError);
}

namespace {

// The mutex that hardware-monitoring programs on Windows take around their
// own ISA/LPC port accesses: sharing it keeps the configuration bank's index
// register safe from them too, not only from other users of this library.
constexpr const char *DEFAULT_MUTEX_NAME = "Global\\Access_ISABUS.HTP.Method";

// Open from the driver's start to its shutdown; only touched under the
// library's in-process lock.
HANDLE machineMutex = nullptr;
std::string mutexName = DEFAULT_MUTEX_NAME; // for messages

// Port access needs an administrator anyway: made by us, the machine's mutex
// lets only administrators and the system open it, so that no other user
// can hold it and stop the board. (One made first by a monitoring program
// keeps that program's rights.)
HANDLE Create_Machine_Mutex(const char *name)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE mutex = CreateMutexA(&attributes, FALSE, name);
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    SetLastError(error);
    return mutex;
}

HANDLE Open_Mutex(const char *name)
{
    const bool machines = std::strcmp(name, DEFAULT_MUTEX_NAME) == 0;
    HANDLE mutex = machines ? Create_Machine_Mutex(name) : CreateMutexA(nullptr, FALSE, name);
    // Made by a more privileged process, it may only be opened for waiting
    // and releasing.
    if (mutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED)
        mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    return mutex;
}

} // namespace

// The driver's own lock for the board it drives comes first (the simulated
// board names one per state file); else $KESTRUN_IO_LOCK (for instance
// "Local\\name"), else the machine's.
bool Machine_Lock_Open(const char *fromDriver)
{
    Machine_Lock_Close();
    const char *name = fromDriver;
    if (name == nullptr || *name == '\0')
        name = std::getenv("KESTRUN_IO_LOCK");
    if (name == nullptr || *name == '\0')
        name = DEFAULT_MUTEX_NAME;
    mutexName = name;
    machineMutex = Open_Mutex(name);
    if (machineMutex != nullptr)
        return true;
    Set_Error(KESTRUN_IO_LOCK_UNUSABLE,
              "the board's lock (mutex " + mutexName + ") cannot be used: " + System_Message(GetLastError()));
    return false;
}

void Machine_Lock_Close()
{
    if (machineMutex != nullptr)
        CloseHandle(machineMutex);
    machineMutex = nullptr;
}

bool Machine_Lock_Acquire()
{
    switch (WaitForSingleObject(machineMutex, MACHINE_LOCK_PATIENCE_MS)) {
    case WAIT_OBJECT_0: return true;
    case WAIT_ABANDONED:
        // Its holder ended without releasing it: every sequence it ran was
        // complete on the board's side but the last, and ours starts afresh
        // with a read.
        return true;
    case WAIT_TIMEOUT:
        Set_Error(KESTRUN_IO_LOCK_TIMEOUT, "the board's lock (mutex " + mutexName +
                                               ") was held by another program for over " +
                                               std::to_string(MACHINE_LOCK_PATIENCE_MS / 1000) + " s");
        return false;
    default:
        Set_Error(KESTRUN_IO_LOCK_UNUSABLE,
                  "the board's lock (mutex " + mutexName + ") cannot be used: " + System_Message(GetLastError()));
        return false;
    }
}

void Machine_Lock_Release() { ReleaseMutex(machineMutex); }

} // namespace kestrun::platform
