#include "board.h"

#include "tools-common.h"

#include <Kestrun_IO.h>

#include <dlfcn.h>
#include <link.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kestrun::tools {

std::string Where(board::Port port) { return "port " + std::string(port.name); }
std::string Where(board::BankRegister reg) { return "configuration register " + std::string(reg.name); }

const std::array<Input, 5> INPUTS{{
    {"gpi1", GPIO_ReadGPI_1, Where(board::PORT_GPIO), "high", "low"},
    {"gpi2", GPIO_ReadGPI_2, Where(board::PORT_GPIO), "high", "low"},
    {"gpi3", GPIO_ReadGPI_3, Where(board::PORT_GPIO), "high", "low"},
    {"gpi4", GPIO_ReadGPI_4, Where(board::PORT_GPIO), "high", "low"},
    {"ignition", LED_Control_GetIgnition, Where(board::PORT_LED_STATUS), "on", "off"},
}};

const Input &Gpi(int line) { return INPUTS.at(static_cast<std::size_t>(line - 1)); }

const Input &Ignition() { return INPUTS.back(); }

Board::Board()
{
    if (Library_Initial() != 1)
        throw Failure(Explain_Start_Failure());
}

Board::~Board() { Library_Release(); }

int Board::Read(const Input &input)
{
    const int value = input.read();
    if (value != 0 && value != 1)
        throw Failure(std::string("could not read ") + input.name + ": the port-access driver failed to read " +
                      input.where);
    return value;
}

void Board::Write(const Setting &setting, int argument)
{
    if (setting.write(argument) != 1)
        throw Failure(std::string("could not set ") + setting.what +
                      ": the port-access driver failed to read or write " + setting.where);
}

void Board::Clear_Watchdog()
{
    if (WDT_Clear_Timer() != 1)
        throw Failure("could not clear the watchdog: the port-access driver failed to read " + Where(board::PORT_WDT));
}

namespace {

constexpr const char *DRIVER_MODULE = "libWinIo32.so";

// Whether the process may do port I/O at all: ioperm() and iopl(), which a
// hardware driver starts with, take CAP_SYS_RAWIO in the effective set.
bool May_Do_Port_IO()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return true; // unknown: do not blame the permissions
    return (data[CAP_TO_INDEX(CAP_SYS_RAWIO)].effective & CAP_TO_MASK(CAP_SYS_RAWIO)) != 0;
}

} // namespace

std::string Explain_Start_Failure()
{
    // The library looks the module up by this plain name, along
    // LD_LIBRARY_PATH, its own folder and the system's folders; this program
    // is linked to look in the same places. When the library holds the
    // module already, this finds that very module.
    void *module = dlopen(DRIVER_MODULE, RTLD_LAZY | RTLD_LOCAL);
    if (module == nullptr) {
        const char *why = dlerror();
        std::string reason = why != nullptr ? why : "";
        if (reason.find("No such file") != std::string::npos || reason.empty())
            return std::string("the port-access driver module ") + DRIVER_MODULE +
                   " was not found: install it beside libKestrun_IO.so, or add its folder to LD_LIBRARY_PATH";
        return std::string("the port-access driver module could not be loaded: ") + reason;
    }

    std::string path = DRIVER_MODULE;
    if (link_map *map = nullptr; dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
                                 map->l_name != nullptr && map->l_name[0] != '\0') {
        // Found through a RUNPATH such as $ORIGIN/../lib: name the real folder.
        char *real = realpath(map->l_name, nullptr);
        path = real != nullptr ? real : map->l_name;
        std::free(real);
    }

    std::string missing;
    for (const char *entry : {"InitializeWinIo", "ShutdownWinIo", "GetPortVal", "SetPortVal"})
        if (dlsym(module, entry) == nullptr)
            missing += (missing.empty() ? "" : ", ") + std::string(entry);
    dlclose(module);
    if (missing.find("InitializeWinIo") != std::string::npos || missing.find("PortVal") != std::string::npos)
        return path + " is not a usable port-access driver: it lacks " + missing;

    if (!May_Do_Port_IO())
        return "not permitted to use the board's I/O ports: run as root, or grant CAP_SYS_RAWIO "
               "(the port-access driver " +
               path + " refused to start)";
    return "the port-access driver " + path + " refused to start";
}

} // namespace kestrun::tools
