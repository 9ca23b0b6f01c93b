#include "panel_data.h"

#include "Kestrun_IO.h"

#include <algorithm>

namespace kestrun::panel {

namespace {

using enum ControlKind;

// Template order is tab order: the watchdog list 1021 sits between 1017 and
// 1019 on screen but is reached after 1020 with Tab. There is no 1018.
constexpr std::array<ControlTemplate, 33> mainControls{{
    {1000, PushButton, "LED for Wireless", 7, 7, 49, 28},
    {1001, PushButton, "LED for 3.5G and Wireless", 7, 39, 49, 28},
    {1002, PushButton, "LED Control Ignition", 7, 71, 49, 36},
    {1003, PushButton, "GPO-1 Low", 61, 7, 34, 29},
    {1004, PushButton, "GPO-2 Low", 61, 39, 34, 29},
    {1005, PushButton, "GPO-3 Low", 61, 71, 34, 29},
    {1006, PushButton, "GPO-4 Low", 61, 103, 34, 29},
    {1007, PushButton, "GPO-1 High", 99, 7, 34, 29},
    {1008, PushButton, "GPO-2 High", 99, 39, 34, 29},
    {1009, PushButton, "GPO-3 High", 99, 71, 34, 29},
    {1010, PushButton, "GPO-4 High", 99, 103, 34, 29},
    {1011, Edit, "", 138, 7, 49, 12},
    {1012, PushButton, "Read GPI-1", 142, 23, 38, 29},
    {1013, PushButton, "Read GPI-2", 142, 55, 38, 29},
    {1014, PushButton, "Read GPI-3", 142, 87, 38, 29},
    {1015, PushButton, "Read GPI-4", 142, 119, 38, 29},
    {1016, PushButton, "WDT DISABLE", 194, 7, 44, 26},
    {1017, PushButton, "WDT ENABLE", 194, 35, 44, 26},
    // The blanks are part of the captions: the button wraps them as they stand.
    {1019, PushButton, "  WDT    Time Set", 194, 82, 44, 26},
    {1020, PushButton, "   WDT    Clear Timer", 194, 111, 44, 26},
    {1021, DropDownList, "", 194, 65, 44, 364},
    {1022, PushButton, "3.5G Disable", 244, 7, 38, 29},
    {1023, PushButton, "3.5G Enable", 244, 39, 38, 29},
    {1024, PushButton, "WLAN Disable", 244, 71, 38, 29},
    {1025, PushButton, "WLAN Enable", 244, 103, 38, 29},
    {1026, PushButton, "Power On Delay DISABLE", 290, 7, 59, 29},
    {1027, PushButton, "Power On Delay ENABLE", 290, 40, 59, 29},
    {1028, DropDownList, "", 290, 73, 59, 362},
    {1029, PushButton, "Power On Delay Time Set", 290, 91, 59, 29},
    {1030, PushButton, "Power Off Delay DISABLE", 353, 7, 59, 29},
    {1031, PushButton, "Power Off Delay ENABLE", 353, 40, 59, 29},
    {1032, DropDownList, "", 353, 73, 59, 364},
    {1033, PushButton, "Power Off Delay Time Set", 353, 91, 59, 29},
}};

constexpr std::array<ControlTemplate, 4> aboutControls{{
    {0, StaticIcon, "", 14, 14, 21, 20},
    {0, StaticText, "Kestrun_IO_Sample, Version 1.0", 42, 14, 114, 8},
    {0, StaticText, "Board I/O control panel", 42, 26, 114, 8},
    {IDOK, DefaultPushButton, "OK", 113, 41, 50, 14},
}};

// Every read result other than 1 or 0 is a failed read (the library returns
// -1), and must not be shown as a valid level.
template <typename Text> Text byResult(int result, Text high, Text low, Text failed)
{
    return result == 1 ? high : result == 0 ? low : failed;
}

// Library calls in one shape, so that the table below can hold them all.
template <int (*F)(int)> int withArgument(int argument) { return F(argument); }
template <int (*F)()> int withoutArgument(int) { return F(); }

} // namespace

const DialogTemplate mainPanel{IDD_MAIN_PANEL, "Kestrun_IO_Sample", 421, 158, mainControls};
const DialogTemplate aboutBox{IDD_ABOUTBOX, "About Kestrun_IO_Sample", 170, 62, aboutControls};

namespace {

// A list's texts are the board description's labels, index i being code i.
constexpr TimeList Labels(const board::TimeTable &times)
{
    TimeList labels{};
    for (std::size_t code = 0; code < times.size(); ++code)
        labels[code] = times[code].label;
    return labels;
}

} // namespace

const TimeList wdtTimes = Labels(board::WATCHDOG_TIMES);
const TimeList powerOnTimes = Labels(board::POWER_ON_TIMES);
const TimeList powerOffTimes = Labels(board::POWER_OFF_TIMES);

const TimeList *timeList(int listId)
{
    switch (listId) {
    case IDC_WDT_TIME: return &wdtTimes;
    case IDC_POWER_ON_TIME: return &powerOnTimes;
    case IDC_POWER_OFF_TIME: return &powerOffTimes;
    default: return nullptr;
    }
}

std::string gpiReadOut(int input, int result)
{
    return "GPI-" + std::to_string(input) + " : " + byResult<std::string>(result, "High", "Low", "Error");
}

std::string_view ignitionMessage(int result)
{
    return byResult(result, texts::ignitionOn, texts::ignitionOff, texts::ignitionFailed);
}

namespace {
using enum Argument;
using enum Shows;
} // namespace

#define KESTRUN_CALL(f) #f, withArgument < f>
#define KESTRUN_READ(f) #f, withoutArgument < f>

const std::array<ButtonBinding, 29> buttons{{
    {1000, KESTRUN_CALL(LED_Control_UMTS_LED), Constant, 0, Nothing, 0},
    {1001, KESTRUN_CALL(LED_Control_UMTS_LED), Constant, 1, Nothing, 0},
    {1002, KESTRUN_READ(LED_Control_GetIgnition), None, 0, IgnitionBox, 0},
    {1003, KESTRUN_CALL(GPIO_SetGPO_1), Constant, 0, Nothing, 0},
    {1004, KESTRUN_CALL(GPIO_SetGPO_2), Constant, 0, Nothing, 0},
    {1005, KESTRUN_CALL(GPIO_SetGPO_3), Constant, 0, Nothing, 0},
    {1006, KESTRUN_CALL(GPIO_SetGPO_4), Constant, 0, Nothing, 0},
    {1007, KESTRUN_CALL(GPIO_SetGPO_1), Constant, 1, Nothing, 0},
    {1008, KESTRUN_CALL(GPIO_SetGPO_2), Constant, 1, Nothing, 0},
    {1009, KESTRUN_CALL(GPIO_SetGPO_3), Constant, 1, Nothing, 0},
    {1010, KESTRUN_CALL(GPIO_SetGPO_4), Constant, 1, Nothing, 0},
    {1012, KESTRUN_READ(GPIO_ReadGPI_1), None, 0, GpiReadOut, 1},
    {1013, KESTRUN_READ(GPIO_ReadGPI_2), None, 0, GpiReadOut, 2},
    {1014, KESTRUN_READ(GPIO_ReadGPI_3), None, 0, GpiReadOut, 3},
    {1015, KESTRUN_READ(GPIO_ReadGPI_4), None, 0, GpiReadOut, 4},
    {1016, KESTRUN_CALL(WDT_Switch), Constant, 0, Nothing, 0},
    {1017, KESTRUN_CALL(WDT_Switch), Constant, 1, Nothing, 0},
    {1019, KESTRUN_CALL(WDT_Time_Setting), ListSelection, IDC_WDT_TIME, Nothing, 0},
    {1020, KESTRUN_READ(WDT_Clear_Timer), None, 0, Nothing, 0},
    {1022, KESTRUN_CALL(Module_Wireless_WAN_Switch), Constant, 0, Nothing, 0},
    {1023, KESTRUN_CALL(Module_Wireless_WAN_Switch), Constant, 1, Nothing, 0},
    {1024, KESTRUN_CALL(Module_Wireless_LAN_Switch), Constant, 0, Nothing, 0},
    {1025, KESTRUN_CALL(Module_Wireless_LAN_Switch), Constant, 1, Nothing, 0},
    {1026, KESTRUN_CALL(Power_On_Delay), Constant, 0, Nothing, 0},
    {1027, KESTRUN_CALL(Power_On_Delay), Constant, 1, Nothing, 0},
    {1029, KESTRUN_CALL(Power_On_Delay_Time), ListSelection, IDC_POWER_ON_TIME, Nothing, 0},
    {1030, KESTRUN_CALL(Power_Off_Delay), Constant, 0, Nothing, 0},
    {1031, KESTRUN_CALL(Power_Off_Delay), Constant, 1, Nothing, 0},
    {1033, KESTRUN_CALL(Power_Off_Delay_Time), ListSelection, IDC_POWER_OFF_TIME, Nothing, 0},
}};

#undef KESTRUN_CALL
#undef KESTRUN_READ

const ButtonBinding *findButton(int id)
{
    const auto it = std::ranges::find(buttons, id, &ButtonBinding::id);
    return it == buttons.end() ? nullptr : &*it;
}

void runButton(const ButtonBinding &binding, PanelView &view)
{
    // The selection goes to the library unchecked: -1 (nothing selected)
    // makes the library read the register and leave it as it was.
    int argument = 0;
    switch (binding.argument) {
    case None: break;
    case Constant: argument = binding.value; break;
    case ListSelection: argument = view.listSelection(binding.value); break;
    }

    const int result = binding.call(argument);

    switch (binding.shows) {
    case Nothing: break;
    case GpiReadOut: view.show(ShowIn::ReadOutField, gpiReadOut(binding.input, result)); break;
    case IgnitionBox: view.show(ShowIn::MessageWindow, ignitionMessage(result)); break;
    }
}

} // namespace kestrun::panel
