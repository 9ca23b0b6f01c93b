// One of several processes that drive one simulated board at once through
// the library (see library_sim_tests.cpp).
//   sim_hammer ROLE ROUNDS
// Roles that own a register of their own: gpo | led | wdt | bank; each ends
// with the role's final value written.
// Roles that share one with another process, each checking the board after
// every change: gpo1 | gpo2 (two bits of 0xEE4), wwan | offdelay (bank
// registers 0xE6 and 0xE7 behind the one index register). They print
//   ROLE changes=N lost=L foreign=F
// lost: the board no longer held the role's own bits as just set; foreign:
// its register held bits that no process ever set there.
// Exits 1 when a call failed, saying why the first one did on stderr.
#include "Kestrun_IO.h"
#include "kestrun_sim/simulated_board.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace kestrun::sim;

namespace {

// Counts a call's failure, telling the first one's reason.
int Failed(int result)
{
    static bool told = false;
    if (result == 1)
        return 0;
    if (!told)
        std::fprintf(stderr, "sim_hammer: %s\n", Library_Last_Error_Text());
    told = true;
    return 1;
}

struct Shared {
    const char *role;
    int (*change)(int);
    int values;                              // the argument runs 0..values-1
    std::uint8_t (*own)(const Registers &);  // the role's bits on the board
    std::uint8_t (*rest)(const Registers &); // bits of its register nobody sets
    std::uint8_t (*expected)(int);
};

const Shared SHARED[] = {
    {"gpo1", GPIO_SetGPO_1, 2, [](const Registers &r) -> std::uint8_t { return r.gpio & 0x01; },
     [](const Registers &r) -> std::uint8_t { return r.gpio & 0xFC; },
     [](int v) -> std::uint8_t { return static_cast<std::uint8_t>(v); }},
    {"gpo2", GPIO_SetGPO_2, 2, [](const Registers &r) -> std::uint8_t { return r.gpio & 0x02; },
     [](const Registers &r) -> std::uint8_t { return r.gpio & 0xFC; },
     [](int v) -> std::uint8_t { return static_cast<std::uint8_t>(v << 1); }},
    {"wwan", Module_Wireless_WAN_Switch, 2,
     [](const Registers &r) -> std::uint8_t { return r.bank[CFG_REG_WIRELESS] & WWAN_POWER; },
     [](const Registers &r) -> std::uint8_t { return r.bank[CFG_REG_WIRELESS] & 0xFE; },
     [](int v) -> std::uint8_t { return static_cast<std::uint8_t>(v); }},
    {"offdelay", Power_Off_Delay_Time, 8,
     [](const Registers &r) -> std::uint8_t { return r.bank[CFG_REG_POWER_DELAY] & POWER_OFF_CODE; },
     [](const Registers &r) -> std::uint8_t { return r.bank[CFG_REG_POWER_DELAY] & 0xF8; },
     [](int v) -> std::uint8_t { return static_cast<std::uint8_t>(v); }},
};

int Hammer_Shared(const Shared &s, int rounds)
{
    auto board = Board::Open(Resolve_State_Path());
    int failed = 0, lost = 0, foreign = 0;
    // Looking before each change sees every loss since the last one: another
    // process's late write may land long after this process's change.
    auto look = [&](int lastValue) {
        const Registers r = board->Read_Status().registers;
        lost += lastValue >= 0 && s.own(r) != s.expected(lastValue);
        foreign += s.rest(r) != 0;
    };
    int last = -1;
    for (int i = 0; i < rounds; ++i) {
        look(last);
        last = i % s.values;
        failed += Failed(s.change(last));
    }
    look(last);
    std::printf("%s changes=%d lost=%d foreign=%d\n", s.role, rounds, lost, foreign);
    return failed;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const char *role = argv[1];
    const int rounds = std::atoi(argv[2]);
    int failed = 0;
    if (Failed(Library_Initial()) != 0)
        return 1;
    bool known = false;
    for (const auto &s : SHARED)
        if (std::strcmp(role, s.role) == 0) {
            failed = Hammer_Shared(s, rounds);
            known = true;
        }
    for (int i = 0; i < rounds && !known; ++i) {
        if (std::strcmp(role, "gpo") == 0) // all four outputs of 0xEE4, ending 0b0101 after an even count
            failed += Failed(GPIO_SetGPO_1(i & 1)) + Failed(GPIO_SetGPO_2(~i & 1)) + Failed(GPIO_SetGPO_3(i & 1)) +
                      Failed(GPIO_SetGPO_4(~i & 1));
        else if (std::strcmp(role, "led") == 0) // 0xEE0, ending "LED for 3.5G and Wireless"
            failed += Failed(LED_Control_UMTS_LED(~i & 1));
        else if (std::strcmp(role, "wdt") == 0) // 0xEE5 with the watchdog off, ending code 7
            failed += Failed(WDT_Time_Setting(i % 8));
        else if (std::strcmp(role, "bank") == 0) // bank 0xE7 through 0x72/0x73, ending code 7
            failed += Failed(Power_On_Delay_Time(i % 8));
        else
            return 2;
    }
    Library_Release();
    return failed == 0 ? 0 : 1;
}
