#include "Kestrun_IO.h"
#include "library_state.h"
#include "registers.h"

namespace kestrun {
namespace {

// Each step below is one operation's whole driver-call sequence: it takes
// both locks (without the machine-wide one it fails as a failed port access
// does), then runs Library_Guard. They are inlined into every operation: one
// operation is a handful of driver calls, and the library must cost little
// more than the locks around them.
#define STEP [[gnu::always_inline]] inline

// One read and at most one write of a register in I/O space.
// 1 when the write was made and the driver reported success.
STEP int Port_Update_Bits(Port port, BitsUpdate update)
{
    const OperationLock lock;
    if (!lock || !Library_Guard())
        return 0;
    std::uint32_t value = 0;
    if (!Driver_Succeeded(Port_Read(port.address, value)))
        return 0;
    if (!update)
        return 0;
    // The whole byte goes back as read apart from the changed bits: inputs
    // and the ignition bit ignore writes, the rest must keep its value.
    return Driver_Succeeded(Port_Write(port.address, Apply_Change(value, *update))) ? 1 : 0;
}

// Index write, data read, index write, data write on the configuration bank.
// 1 when the data write was made and the driver reported success.
STEP int Cfg_Update_Bits(BankRegister reg, BitsUpdate update)
{
    const OperationLock lock;
    if (!lock || !Library_Guard())
        return 0;
    // A data access after a failed index write would reach whichever bank
    // register was selected before: stop instead.
    if (!Driver_Succeeded(Port_Write(PORT_CFG_INDEX.address, reg.number)))
        return 0;
    std::uint32_t value = 0;
    if (!Driver_Succeeded(Port_Read(PORT_CFG_DATA.address, value)))
        return 0;
    if (!update)
        return 0;
    // Select the register again right before the write, in case anything
    // else moved the index in between.
    if (!Driver_Succeeded(Port_Write(PORT_CFG_INDEX.address, reg.number)))
        return 0;
    return Driver_Succeeded(Port_Write(PORT_CFG_DATA.address, Apply_Change(value, *update))) ? 1 : 0;
}

// One read of a bit: 0 or 1, or -1 when initialisation or the read failed.
STEP int Port_Read_Bit(Port port, BitField field)
{
    const OperationLock lock;
    if (!lock || !Library_Guard())
        return -1;
    std::uint32_t value = 0;
    if (!Driver_Succeeded(Port_Read(port.address, value)))
        return -1;
    return field.In(value) ? 1 : 0;
}

#undef STEP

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
    if (!lock || !Library_Guard())
        return 0;
    // The board restarts the watchdog count on every read of this register;
    // the value read means nothing.
    std::uint32_t value = 0;
    return Driver_Succeeded(Port_Read(PORT_WDT.address, value)) ? 1 : 0;
}

int Module_Wireless_WAN_Switch(int sw) { return Cfg_Update_Bits(CFG_REG_WIRELESS, Switch_Change(WWAN_POWER, sw)); }
int Module_Wireless_LAN_Switch(int sw) { return Cfg_Update_Bits(CFG_REG_WIRELESS, Switch_Change(WLAN_POWER, sw)); }
int Power_On_Delay(int sw) { return Cfg_Update_Bits(CFG_REG_POWER_DELAY, Switch_Change(POWER_ON_ENABLE, sw)); }
int Power_On_Delay_Time(int code) { return Cfg_Update_Bits(CFG_REG_POWER_DELAY, Code_Change(POWER_ON_TIME, code)); }
int Power_Off_Delay(int sw) { return Cfg_Update_Bits(CFG_REG_POWER_DELAY, Switch_Change(POWER_OFF_ENABLE, sw)); }
int Power_Off_Delay_Time(int code) { return Cfg_Update_Bits(CFG_REG_POWER_DELAY, Code_Change(POWER_OFF_TIME, code)); }

} // extern "C"
