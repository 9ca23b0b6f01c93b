// Dynamic loading of the port-access driver module and the machine-wide
// lock: the only parts of the library that differ between Linux and Windows.
#pragma once

#include <string>

namespace kestrun::platform {

using ModuleHandle = void *;
using EntryAddress = void (*)();

// File name of the driver module, loaded without a path so that the
// platform's standard library search applies (never the current directory).
extern const char *const DRIVER_FILE_NAME;

// Loads a module by file name; null when it cannot be loaded. Loading a
// module that is already loaded counts one more load of the same handle.
ModuleHandle Module_Load(const char *fileName);

// Address of an exported entry by name; null when the module has none.
EntryAddress Module_Entry(ModuleHandle module, const char *name);

// Drops one load of the module.
void Module_Free(ModuleHandle module);

// Why the last Module_Load on this thread failed, in words: the module is
// not there ("not found"), or the loader's own reason.
struct LoadFailure {
    bool notFound;
    std::string reason;
};
LoadFailure Module_Load_Failure();

// The file a loaded module came from, for messages; the plain file name
// when the platform cannot tell.
std::string Module_Path(ModuleHandle module);

// A hint for a driver that refused to start without saying why: on Linux,
// whether this process lacks the right to do port I/O; empty otherwise.
std::string Port_IO_Hint();

// Tells the system's log why the library could not start (`reason`, the text
// Library_Last_Error_Text gives), once in the life of the process: a program
// that uses only the 21 original functions learns nothing but a 0 or -1, so
// this is where its administrator finds the reason. The syslog on Linux, the
// debugger output on Windows. Called with the library's in-process lock held;
// leaves errno (GetLastError on Windows) as it found it.
void Log_Start_Failure(const char *reason);

// The lock that every process using the board shares, so that the driver
// call sequences of two processes never interleave: on one board register,
// or on the configuration bank's one index register. Only ever called with
// the library's in-process lock held, which keeps threads apart.
//
// Machine_Lock_Open opens the lock of the board the driver just started:
// `fromDriver` names it when the driver has a lock of its own (null or empty
// otherwise). False, with the reason recorded (Set_Error), when it cannot be
// used. Machine_Lock_Close lets go of it.
//
// Machine_Lock_Acquire waits at most MACHINE_LOCK_PATIENCE_MS; false when the
// lock was not had by then or cannot be used at all, with the reason recorded.
// Only a true result is followed by Machine_Lock_Release.
inline constexpr unsigned MACHINE_LOCK_PATIENCE_MS = 1000;
bool Machine_Lock_Open(const char *fromDriver);
void Machine_Lock_Close();
bool Machine_Lock_Acquire();
void Machine_Lock_Release();

} // namespace kestrun::platform
