#include "platform.h"

#include "last_error.h"

#include <dlfcn.h>
#include <link.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

} // namespace kestrun::platform
