/*
 * Ties the words a user types to the board's driver calls and their arguments. The tables pair
 * each driver function with a name and a port or register; the parsers turn a text into the value
 * or time code to pass on. Words are matched by Parse_Word, times by Time_Code. Time_Code returns
 * nullopt for a text that fits nothing, so that its callers can word the UsageError themselves.
 */
#include "settings.h"

#include "tools-common.h"

#include <Kestrun_IO.h>

namespace kestrun::tools {

using namespace kestrun::board;

// Index 0 is gpo1, so a line number from Parse_Line, 1 to 4, is one above its index here.
const std::array<Setting, 4> GPO = {{
    {"gpo1", GPIO_SetGPO_1, Where(PORT_GPIO)},
    {"gpo2", GPIO_SetGPO_2, Where(PORT_GPIO)},
    {"gpo3", GPIO_SetGPO_3, Where(PORT_GPIO)},
    {"gpo4", GPIO_SetGPO_4, Where(PORT_GPIO)},
}};
const Setting LED_MODE{"the LED mode", LED_Control_UMTS_LED, Where(PORT_LED_STATUS)};
const Setting WDT_ENABLE{"the watchdog", WDT_Switch, Where(PORT_WDT)};
const Setting WDT_TIMEOUT{"the watchdog time-out", WDT_Time_Setting, Where(PORT_WDT)};
const Setting WWAN_POWER{"the 3.5G module power", Module_Wireless_WAN_Switch, Where(CFG_REG_WIRELESS)};
const Setting WLAN_POWER{"the WLAN module power", Module_Wireless_LAN_Switch, Where(CFG_REG_WIRELESS)};

// The switch and the time are two settings on one register, which POWER_OFF_DELAY names too.
// `times` is a reference, so the table must outlive the Delay.
const Delay POWER_ON_DELAY{
    "power-on delay",
    {"the power-on delay", Power_On_Delay, Where(CFG_REG_POWER_DELAY)},
    {"the power-on delay time", Power_On_Delay_Time, Where(CFG_REG_POWER_DELAY)},
    POWER_ON_TIMES,
};
const Delay POWER_OFF_DELAY{
    "power-off delay",
    {"the power-off delay", Power_Off_Delay, Where(CFG_REG_POWER_DELAY)},
    {"the power-off delay time", Power_Off_Delay_Time, Where(CFG_REG_POWER_DELAY)},
    POWER_OFF_TIMES,
};

int Parse_Line(const std::string &text, const char *what)
{
    return Parse_Word(text, {{"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}}, what);
}

int Parse_Level(const std::string &text)
{
    return Parse_Word(text, {{"high", 1}, {"low", 0}, {"on", 1}, {"off", 0}, {"1", 1}, {"0", 0}}, "level");
}

int Parse_Power(const std::string &text)
{
    return Parse_Word(text, {{"on", 1}, {"off", 0}, {"1", 1}, {"0", 0}}, "power state");
}

// The value an input is waited for: the words that `kestrun-sim set` takes too.
int Parse_Input_Value(const Input &input, const std::string &text)
{
    return Parse_Word(text, {{input.set, 1}, {input.clear, 0}, {"1", 1}, {"0", 0}}, std::string(input.name) + " value");
}

const Input &Parse_Input(const std::string &text)
{
    // The numbers are positions in INPUTS, whose order must be gpi1 to gpi4, then ignition: "gpi3"
    // gives 2, the third entry. at() throws if the table is shorter than this list.
    const int index = Parse_Word(text, {{"gpi1", 0}, {"gpi2", 1}, {"gpi3", 2}, {"gpi4", 3}, {"ignition", 4}}, "input");
    return INPUTS.at(static_cast<std::size_t>(index));
}

// A time code from a time, matched by its length: "60s" is "1min".
std::optional<int> Time_Code(const std::string &text, const TimeTable &times)
{
    Duration wanted{};
    try {
        wanted = Parse_Duration(text, "time");
    } catch (const UsageError &) {
        // Text that is no time at all looks to the caller like a time the table lacks.
        return std::nullopt;
    }
    // The code is the position in the table, so reordering its rows changes the codes; of two
    // equal times the first wins.
    for (std::size_t code = 0; code < times.size(); ++code)
        if (times[code].time == wanted)
            return static_cast<int>(code);
    return std::nullopt;
}

std::string Joined(const TimeTable &times)
{
    std::string list;
    for (const TimeCode &time : times)
        list += (list.empty() ? "" : " ") + std::string(time.word);
    return list;
}

std::string Watchdog_Timeouts()
{
    std::string list;
    for (const TimeCode &time : WATCHDOG_TIMES)
        list += (list.empty() ? "" : " ") + std::to_string(time.time.count());
    return list;
}

int Parse_Led_Mode(const std::string &text) { return Parse_Word(text, {{"wireless", 0}, {"3.5g", 1}}, "LED mode"); }

int Parse_Watchdog_Timeout(const std::string &text)
{
    const std::string expected = "expected one of " + Watchdog_Timeouts() + " (seconds)";
    Duration timeout{};
    try {
        timeout = Parse_Duration(text, "watchdog time-out");
    } catch (const UsageError &) {
        throw UsageError("invalid watchdog time-out '" + text + "': " + expected);
    }
    if (const std::optional<int> code = Time_Code(text, WATCHDOG_TIMES))
        return *code;
    throw UsageError("invalid watchdog time-out '" + text + "': " + expected);
}

// The pointer leads into `delay`, which must outlive the result. A time selects the time setting
// alone: it does not switch the delay on.
std::pair<const Setting *, int> Parse_Delay(const Delay &delay, const std::string &text)
{
    const std::string word = To_Lower(text);
    if (word == "enable" || word == "disable")
        return {&delay.enable, word == "enable" ? 1 : 0};
    const std::optional<int> code = Time_Code(text, delay.times);
    if (!code)
        throw UsageError("invalid " + std::string(delay.name) + " '" + text + "': expected enable, disable or one of " +
                         Joined(delay.times));
    return {&delay.time, *code};
}

} // namespace kestrun::tools
