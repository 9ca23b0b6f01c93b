// The words for the board's codes and for trace entries, as the control
// panel's lists and kestrun-sim show them.
#include "kestrun_sim/simulated_board.h"

namespace kestrun::sim {

const char *Watchdog_Timeout_Label(unsigned code)
{
    return board::WATCHDOG_TIMES[code % board::WATCHDOG_TIMES.size()].label.data();
}
const char *Power_On_Delay_Label(unsigned code)
{
    return board::POWER_ON_TIMES[code % board::POWER_ON_TIMES.size()].label.data();
}
const char *Power_Off_Delay_Label(unsigned code)
{
    return board::POWER_OFF_TIMES[code % board::POWER_OFF_TIMES.size()].label.data();
}
const char *Led_Mode_Label(bool umts) { return board::LED_MODE_LABELS[umts ? 1 : 0].data(); }

const char *Entry_Name(Entry entry)
{
    switch (entry) {
    case Entry::InitializeWinIo: return "InitializeWinIo";
    case Entry::ShutdownWinIo: return "ShutdownWinIo";
    case Entry::GetPortVal: return "GetPortVal";
    case Entry::SetPortVal: return "SetPortVal";
    case Entry::WatchdogReset: return "WatchdogReset";
    }
    return "?";
}

} // namespace kestrun::sim
