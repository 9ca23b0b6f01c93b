// Calls board I/O library functions named on the command line, in order,
// and prints each result: the test scripts' way of driving the library.
//   sim_call GPIO_SetGPO_2 1 GPIO_ReadGPI_1 ...
// A failed call adds the library's reason on stderr, so that a script can
// check what a program is told. Exits 0 when every call was made, 2 for an
// unknown function name.
#include "Kestrun_IO.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

const std::map<std::string, int (*)(int)> WITH_ARGUMENT = {
    {"LED_Control_UMTS_LED", LED_Control_UMTS_LED},
    {"GPIO_SetGPO_1", GPIO_SetGPO_1},
    {"GPIO_SetGPO_2", GPIO_SetGPO_2},
    {"GPIO_SetGPO_3", GPIO_SetGPO_3},
    {"GPIO_SetGPO_4", GPIO_SetGPO_4},
    {"WDT_Switch", WDT_Switch},
    {"WDT_Time_Setting", WDT_Time_Setting},
    {"Module_Wireless_WAN_Switch", Module_Wireless_WAN_Switch},
    {"Module_Wireless_LAN_Switch", Module_Wireless_LAN_Switch},
    {"Power_On_Delay", Power_On_Delay},
    {"Power_On_Delay_Time", Power_On_Delay_Time},
    {"Power_Off_Delay", Power_Off_Delay},
    {"Power_Off_Delay_Time", Power_Off_Delay_Time},
};

const std::map<std::string, int (*)()> WITHOUT_ARGUMENT = {
    {"Library_Initial", Library_Initial}, {"LED_Control_GetIgnition", LED_Control_GetIgnition},
    {"GPIO_ReadGPI_1", GPIO_ReadGPI_1},   {"GPIO_ReadGPI_2", GPIO_ReadGPI_2},
    {"GPIO_ReadGPI_3", GPIO_ReadGPI_3},   {"GPIO_ReadGPI_4", GPIO_ReadGPI_4},
    {"WDT_Clear_Timer", WDT_Clear_Timer},
};

// Said after a failed call: 0 from Library_Initial and the setting
// functions, -1 from the reads.
void Report(const std::string &name, int result, int failure)
{
    if (result == failure)
        std::fprintf(stderr, "sim_call: %s failed: %s\n", name.c_str(), Library_Last_Error_Text());
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "Library_Release") {
            Library_Release();
            std::printf("%s\n", name.c_str());
        } else if (auto plain = WITHOUT_ARGUMENT.find(name); plain != WITHOUT_ARGUMENT.end()) {
            const int result = plain->second();
            std::printf("%s = %d\n", name.c_str(), result);
            Report(name, result, name == "Library_Initial" || name == "WDT_Clear_Timer" ? 0 : -1);
        } else if (auto withArg = WITH_ARGUMENT.find(name); withArg != WITH_ARGUMENT.end() && i + 1 < argc) {
            const int argument = std::atoi(argv[++i]);
            const int result = withArg->second(argument);
            std::printf("%s(%d) = %d\n", name.c_str(), argument, result);
            Report(name, result, 0);
        } else {
            std::fprintf(stderr, "sim_call: unknown function or missing argument: %s\n", name.c_str());
            return 2;
        }
    }
    Library_Release();
    return 0;
}
