// One of several processes that drive one simulated board at once through
// the library, each on a register of its own (see library_sim_tests.cpp).
//   sim_hammer ROLE ROUNDS      ROLE: gpo | led | wdt | bank
// Ends with the role's final value written; exits 1 when a call failed.
#include "Kestrun_IO.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const char *role = argv[1];
    const int rounds = std::atoi(argv[2]);
    int failed = 0;
    if (Library_Initial() != 1)
        return 1;
    for (int i = 0; i < rounds; ++i) {
        if (std::strcmp(role, "gpo") == 0) // all four outputs of 0xEE4, ending 0b0101 after an even count
            failed += !GPIO_SetGPO_1(i & 1) + !GPIO_SetGPO_2(~i & 1) + !GPIO_SetGPO_3(i & 1) + !GPIO_SetGPO_4(~i & 1);
        else if (std::strcmp(role, "led") == 0) // 0xEE0, ending "LED for 3.5G and Wireless"
            failed += !LED_Control_UMTS_LED(~i & 1);
        else if (std::strcmp(role, "wdt") == 0) // 0xEE5 with the watchdog off, ending code 7
            failed += !WDT_Time_Setting(i % 8);
        else if (std::strcmp(role, "bank") == 0) // bank 0xE7 through 0x72/0x73, ending code 7
            failed += !Power_On_Delay_Time(i % 8);
        else
            return 2;
    }
    Library_Release();
    return failed == 0 ? 0 : 1;
}
