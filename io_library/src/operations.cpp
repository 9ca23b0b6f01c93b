#include "Kestrun_IO.h"
#include "last_error.h"
#include "library_state.h"
#include "registers.h"

#include <kestrun/board_state.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace kestrun {
namespace {

// Each step below is one operation's whole driver-call sequence: it takes
// the locks, initialising the library when it is not (without the
// machine-wide lock it fails as a failed port access does). They are inlined into every operation: one
// operation is a handful of driver calls, and the library must cost little
// more than the locks around them.
#define STEP [[gnu::always_inline]] inline

// The failures of a step, recorded for Library_Last_Error. Kept out of line:
// they are the rare path.
[[gnu::noinline, gnu::cold]] void Port_Failed(const char *access, std::string_view where)
{
    Set_Error(KESTRUN_IO_PORT_FAILED,
              "the port-access driver failed to " + std::string(access) + " " + std::string(where) + Driver_Says());
}

[[gnu::noinline, gnu::cold]] void Port_Failed(const char *access, Port port)
{
    Port_Failed(access, "port " + std::string(port.name));
}

[[gnu::noinline, gnu::cold]] void Bank_Failed(const char *access, BankRegister reg)
{
    Port_Failed(access, "configuration register " + std::string(reg.name));
}

[[gnu::noinline, gnu::cold]] void Argument_Refused(const BitsUpdate &update)
{
    Set_Error(KESTRUN_IO_BAD_ARGUMENT,
              "argument " + std::to_string(update.argument) + " refused: expected " + update.expected);
}

// Index write, data read on the configuration bank.
STEP bool Cfg_Read(BankRegister reg, std::uint32_t &value)
{
    // A data access after a failed index write would reach whichever bank
    // register was selected before: stop instead.
    if (!Driver_Succeeded(Port_Write(PORT_CFG_INDEX.address, reg.number))) {
        Bank_Failed("select", reg);
        return false;
    }
    if (!Driver_Succeeded(Port_Read(PORT_CFG_DATA.address, value))) {
        Bank_Failed("read", reg);
        return false;
    }
    return true;
}

// One read and at most one write of a register in I/O space.
// 1 when the write was made and the driver reported success.
STEP int Port_Update_Bits(Port port, BitsUpdate update)
{
    const OperationLock lock;
    if (!lock)
        return 0;
    std::uint32_t value = 0;
    if (!Driver_Succeeded(Port_Read(port.address, value))) {
        Port_Failed("read", port);
        return 0;
    }
    if (!update.change) {
        Argument_Refused(update);
        return 0;
    }
    // The whole byte goes back as read apart from the changed bits: inputs
    // and the ignition bit ignore writes, the rest must keep its value.
    if (!Driver_Succeeded(Port_Write(port.address, Apply_Change(value, *update.change)))) {
        Port_Failed("write", port);
        return 0;
    }
    Clear_Error();
    return 1;
}

// Index write, data read, index write, data write on the configuration bank.
// 1 when the data write was made and the driver reported success.
STEP int Cfg_Update_Bits(BankRegister reg, BitsUpdate update)
{
    const OperationLock lock;
    if (!lock)
        return 0;
    std::uint32_t value = 0;
    if (!Cfg_Read(reg, value))
        return 0;
    if (!update.change) {
        Argument_Refused(update);
        return 0;
    }
    // Select the register again right before the write, in case anything
    // else moved the index in between.
    if (!Driver_Succeeded(Port_Write(PORT_CFG_INDEX.address, reg.number))) {
        Bank_Failed("select", reg);
        return 0;
    }
    if (!Driver_Succeeded(Port_Write(PORT_CFG_DATA.address, Apply_Change(value, *update.change)))) {
        Bank_Failed("write", reg);
        return 0;
    }
    Clear_Error();
    return 1;
}

// One read of a bit: 0 or 1, or -1 when initialisation or the read failed.
STEP int Port_Read_Bit(Port port, BitField field)
{
    const OperationLock lock;
    if (!lock)
        return -1;
    std::uint32_t value = 0;
    if (!Driver_Succeeded(Port_Read(port.address, value))) {
        Port_Failed("read", port);
        return -1;
    }
    Clear_Error();
    return field.In(value) ? 1 : 0;
}

#undef STEP

// One raw register of Board_State, as read under the operation's lock.
bool Read_Byte(Port port, unsigned char &byte)
{
    std::uint32_t value = 0;
    if (!Driver_Succeeded(Port_Read(port.address, value))) {
        Port_Failed("read", port);
        return false;
    }
    byte = static_cast<unsigned char>(value & 0xFFu);
    return true;
}

bool Read_Byte(BankRegister reg, unsigned char &byte)
{
    std::uint32_t value = 0;
    if (!Cfg_Read(reg, value))
        return false;
    byte = static_cast<unsigned char>(value & 0xFFu);
    return true;
}

// The smallest structure a caller may pass, for ever: Board_State as 1.1,
// the first version to have it, laid it out (size, five register bytes,
// then eighteen ints up to wdtTime; 84 bytes on every ABI the library is
// built for). Later versions only append fields, so a program built against
// 1.1's header still passes this size and must keep being served; raising
// it would refuse every such program.
constexpr unsigned MIN_STATE_SIZE = 84;
static_assert(offsetof(Board_State, wdtTime) + sizeof(int) == MIN_STATE_SIZE,
              "1.1's fields moved: fields of Board_State are only ever appended");
static_assert(sizeof(Board_State) >= MIN_STATE_SIZE);

} // namespace
} // namespace kestrun

using namespace kestrun;

extern "C" {

int LED_Control_UMTS_LED(int sw) { return Port_Update_Bits(PORT_LED_STATUS, Switch_Change(LED_MODE, sw)); }
int LED_Control_GetIgnition(void) { return Port_Read_Bit(PORT_LED_STATUS, IGNITION); }

int GPIO_SetGPO_1(int level) { return Port_Update_Bits(PORT_GPIO, Switch_Change(GPO[0], level)); }
int GPIO_SetGPO_2(int level) { return Port_Update_Bits(PORT_GPIO, Switch_Change(GPO[1], level)); }
int GPIO_SetGPO_3(int level) { return Port_Update_Bits(PORT_GPIO, Switch_Change(GPO[2], level)); }
int GPIO_SetGPO_4(int level) { return Port_Update_Bits(PORT_GPIO, Switch_Change(GPO[3], level)); }

int GPIO_ReadGPI_1(void) { return Port_Read_Bit(PORT_GPIO, GPI[0]); }
int GPIO_ReadGPI_2(void) { return Port_Read_Bit(PORT_GPIO, GPI[1]); }
int GPIO_ReadGPI_3(void) { return Port_Read_Bit(PORT_GPIO, GPI[2]); }
int GPIO_ReadGPI_4(void) { return Port_Read_Bit(PORT_GPIO, GPI[3]); }

int WDT_Switch(int sw) { return Port_Update_Bits(PORT_WDT, Switch_Change(WDT_ENABLE, sw)); }
int WDT_Time_Setting(int code) { return Port_Update_Bits(PORT_WDT, Code_Change(WDT_TIMEOUT, code)); }

int WDT_Clear_Timer(void)
{
    const OperationLock lock;
    if (!lock)
        return 0;
    // The board restarts the watchdog count on every read of this register;
    // the value read means nothing.
    std::uint32_t value = 0;
    if (!Driver_Succeeded(Port_Read(PORT_WDT.address, value))) {
        Port_Failed("read", PORT_WDT);
        return 0;
    }
    Clear_Error();
    return 1;
}

int Module_Wireless_WAN_Switch(int sw) { return Cfg_Update_Bits(CFG_REG_WIRELESS, Switch_Change(WWAN_POWER, sw)); }
int Module_Wireless_LAN_Switch(int sw) { return Cfg_Update_Bits(CFG_REG_WIRELESS, Switch_Change(WLAN_POWER, sw)); }
int Power_On_Delay(int sw) { return Cfg_Update_Bits(CFG_REG_POWER_DELAY, Switch_Change(POWER_ON_ENABLE, sw)); }
int Power_On_Delay_Time(int code) { return Cfg_Update_Bits(CFG_REG_POWER_DELAY, Code_Change(POWER_ON_TIME, code)); }
int Power_Off_Delay(int sw) { return Cfg_Update_Bits(CFG_REG_POWER_DELAY, Switch_Change(POWER_OFF_ENABLE, sw)); }
int Power_Off_Delay_Time(int code) { return Cfg_Update_Bits(CFG_REG_POWER_DELAY, Code_Change(POWER_OFF_TIME, code)); }

int Board_Read_State(Board_State *state, int flags)
{
    // Checked before anything is touched: a bad call reads no port.
    if (state == nullptr || state->size < MIN_STATE_SIZE || (flags & ~BOARD_STATE_WATCHDOG) != 0) {
        Set_Error(KESTRUN_IO_BAD_ARGUMENT,
                  state == nullptr ? "Board_Read_State: no structure given"
                  : (flags & ~BOARD_STATE_WATCHDOG) != 0
                      ? "Board_Read_State: unknown flags " + std::to_string(flags)
                      : "Board_Read_State: the structure's size " + std::to_string(state->size) +
                            " is smaller than the first version's " + std::to_string(MIN_STATE_SIZE) +
                            ": set size to sizeof(Board_State)");
        return 0;
    }
    Board_State s{};
    s.size = state->size;
    {
        const OperationLock lock;
        if (!lock)
            return 0;
        if (!Read_Registers(s, flags, [](auto reg, unsigned char &byte) { return Read_Byte(reg, byte); }))
            return 0;
    }
    Decode_State(s, flags);
    // An earlier version's caller passes a smaller structure: no more than
    // its size is written, so nothing past its last field is touched (its
    // size is some version's sizeof, so it ends at a field's end). A later
    // version's caller passes a larger one: what this version does not know
    // of stays as the caller had it.
    std::memcpy(state, &s, std::min<std::size_t>(state->size, sizeof s));
    Clear_Error();
    return 1;
}

} // extern "C"
