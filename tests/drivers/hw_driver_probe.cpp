// The hardware driver's permission path, run unprivileged: it must refuse to
// start, and the library must report that, without any entry faulting.
//   hw_driver_probe HW_DRIVER_PATH        (with LD_LIBRARY_PATH at its folder)
// Exits 0 when all held, 1 when something did not, 3 when it refused to run
// because the process could do port I/O: no real port is ever touched here.
#include "Kestrun_IO.h"
#include "port_driver.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

int failures = 0;

void Check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

// CAP_SYS_RAWIO (capability 17) in the effective or permitted set of this
// process, as /proc reports it; unknown counts as privileged.
bool May_Do_Port_Io()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    int seen = 0;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0 || line.rfind("CapPrm:", 0) == 0) {
            const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
            if (caps & (1ull << 17))
                return true;
            ++seen;
        }
    }
    return seen != 2 || geteuid() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    if (May_Do_Port_Io()) {
        std::fprintf(stderr, "hw_driver_probe: refusing to run with the right to do port I/O\n");
        return 3;
    }

    // Through the library, as a program on the board would.
    Check(Library_Initial() == 0, "Library_Initial succeeded");
    Check(GPIO_ReadGPI_1() == -1, "GPIO_ReadGPI_1 did not report failure");
    Check(GPIO_SetGPO_1(1) == 0, "GPIO_SetGPO_1 reported success");
    Check(Power_On_Delay(1) == 0, "Power_On_Delay reported success");
    Check(WDT_Clear_Timer() == 0, "WDT_Clear_Timer reported success");
    // The failure came from the hardware driver's refusal, not from a
    // missing driver: the library still holds it after the failed start.
    Check(dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != nullptr, "the library did not load the hardware driver");
    Library_Release();

    // The entries themselves, in every order a caller might try.
    void *driver = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    Check(driver != nullptr, "cannot load the hardware driver");
    if (driver == nullptr)
        return 1;
    auto init = reinterpret_cast<InitializeWinIoFn>(dlsym(driver, "InitializeWinIo"));
    auto shutdown = reinterpret_cast<ShutdownWinIoFn>(dlsym(driver, "ShutdownWinIo"));
    auto get = reinterpret_cast<GetPortValFn>(dlsym(driver, "GetPortVal"));
    auto set = reinterpret_cast<SetPortValFn>(dlsym(driver, "SetPortVal"));
    Check(init && shutdown && get && set, "an entry is missing");
    if (!(init && shutdown && get && set))
        return 1;
    std::uint32_t value = 0xAB;
    Check(get(0xEE4, &value, 1) == 0 && value == 0xAB, "GetPortVal before InitializeWinIo");
    Check(set(0xEE4, 0x01, 1) == 0, "SetPortVal before InitializeWinIo");
    Check(shutdown() == 0, "ShutdownWinIo without a start");
    Check(init() == 0, "InitializeWinIo succeeded unprivileged");
    Check(init() == 0, "InitializeWinIo succeeded on a second try");
    Check(get(0xEE4, &value, 1) == 0, "GetPortVal after a refused start");
    Check(get(0xEE4, nullptr, 1) == 0, "GetPortVal without a value");
    Check(set(0x72, 0xE6, 1) == 0, "SetPortVal after a refused start");
    Check(get(0x80, &value, 1) == 0 && get(0xEE4, &value, 4) == 0, "GetPortVal of a port or size not granted");
    Check(shutdown() == 0, "ShutdownWinIo after a refused start");
    dlclose(driver);

    if (failures == 0)
        std::printf("hardware driver: refused unprivileged, no fault\n");
    return failures == 0 ? 0 : 1;
}
