#include "platform.h"

#include <windows.h>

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

void Module_Free(ModuleHandle module)
{
    FreeLibrary(static_cast<HMODULE>(module));
}

} // namespace kestrun::platform
