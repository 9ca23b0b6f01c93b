// How the library finds its driver in a program that runs in secure mode
// (file capabilities, as a program using the hardware driver as non-root
// does): LD_LIBRARY_PATH is ignored there, and the driver must come from the
// library's own folder. Run by secure_mode.sh with a harmless capability and
// the simulator's driver installed next to the library; never with the
// hardware driver.
//   secure_mode_probe EXPECTED_DRIVER_FOLDER
#include "Kestrun_IO.h"

#include <link.h>
#include <sys/auxv.h>

#include <cstdio>
#include <string>

namespace {

int Find_Driver(dl_phdr_info *info, size_t, void *data)
{
    const std::string name = info->dlpi_name ? info->dlpi_name : "";
    if (name.size() >= 14 && name.compare(name.size() - 14, 14, "/libWinIo32.so") == 0)
        *static_cast<std::string *>(data) = name;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const bool secure = getauxval(AT_SECURE) != 0;
    const int initial = Library_Initial();
    std::string driver;
    dl_iterate_phdr(Find_Driver, &driver);
    std::printf("secure mode %d, Library_Initial %d, driver %s\n", secure, initial, driver.c_str());
    Library_Release();
    const std::string expected = std::string(argv[1]) + "/libWinIo32.so";
    return secure && initial == 1 && driver == expected ? 0 : 1;
}
