#include "platform.h"

#include <dlfcn.h>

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

void Module_Free(ModuleHandle module)
{
    dlclose(module);
}

} // namespace kestrun::platform
