#include "items.h"

#include <span>
#include <vector>

namespace kestrun::core {

using namespace kestrun::board;

namespace {

std::string Where(Port port) { return "port " + std::string(port.name); }
std::string Where(BankRegister reg) { return "configuration register " + std::string(reg.name); }

// Two-state items: their state words and the other words they take.
struct StateWords {
    std::string_view off, on;
    std::span<const Word> also;
};

constexpr Word LEVEL_ALSO[] = {{"off", 0}, {"on", 1}, {"0", 0}, {"1", 1}};
constexpr Word POWER_ALSO[] = {{"low", 0}, {"high", 1}, {"0", 0}, {"1", 1}};
constexpr Word ENABLE_ALSO[] = {{"disable", 0}, {"enable", 1}, {"off", 0}, {"on", 1}, {"0", 0}, {"1", 1}};
constexpr Word LED_MODE_ALSO[] = {{"0", 0}, {"1", 1}};

StateWords Words_Of(Kind kind)
{
    switch (kind) {
    case Kind::Level: return {"low", "high", LEVEL_ALSO};
    case Kind::Power: return {"off", "on", POWER_ALSO};
    case Kind::Enable: return {"disabled", "enabled", ENABLE_ALSO};
    case Kind::LedMode: return {"wireless", "3.5g", LED_MODE_ALSO};
    case Kind::Time: break;
    }
    return {"", "", {}};
}

} // namespace

const std::array<Item, ITEM_COUNT> ITEMS{{
    // clang-format off
    {"gpo1", "gpo1", "GPO1", Group::Output, Kind::Level, nullptr, GPIO_SetGPO_1, nullptr,
     [](const Board_State &s) { return s.gpo[0]; }, Where(PORT_GPIO)},
    {"gpo2", "gpo2", "GPO2", Group::Output, Kind::Level, nullptr, GPIO_SetGPO_2, nullptr,
     [](const Board_State &s) { return s.gpo[1]; }, Where(PORT_GPIO)},
    {"gpo3", "gpo3", "GPO3", Group::Output, Kind::Level, nullptr, GPIO_SetGPO_3, nullptr,
     [](const Board_State &s) { return s.gpo[2]; }, Where(PORT_GPIO)},
    {"gpo4", "gpo4", "GPO4", Group::Output, Kind::Level, nullptr, GPIO_SetGPO_4, nullptr,
     [](const Board_State &s) { return s.gpo[3]; }, Where(PORT_GPIO)},
    {"gpi1", "gpi1", "GPI1", Group::Input, Kind::Level, nullptr, nullptr, GPIO_ReadGPI_1,
     [](const Board_State &s) { return s.gpi[0]; }, Where(PORT_GPIO)},
    {"gpi2", "gpi2", "GPI2", Group::Input, Kind::Level, nullptr, nullptr, GPIO_ReadGPI_2,
     [](const Board_State &s) { return s.gpi[1]; }, Where(PORT_GPIO)},
    {"gpi3", "gpi3", "GPI3", Group::Input, Kind::Level, nullptr, nullptr, GPIO_ReadGPI_3,
     [](const Board_State &s) { return s.gpi[2]; }, Where(PORT_GPIO)},
    {"gpi4", "gpi4", "GPI4", Group::Input, Kind::Level, nullptr, nullptr, GPIO_ReadGPI_4,
     [](const Board_State &s) { return s.gpi[3]; }, Where(PORT_GPIO)},
    {"ignition", "ignition", "Ignition", Group::Input, Kind::Power, nullptr, nullptr, LED_Control_GetIgnition,
     [](const Board_State &s) { return s.ignition; }, Where(PORT_LED_STATUS)},
    {"led", "led", "LED mode", Group::Setting, Kind::LedMode, nullptr, LED_Control_UMTS_LED, nullptr,
     [](const Board_State &s) { return s.ledMode; }, Where(PORT_LED_STATUS)},
    {"wwan", "wwan", "3.5G module power", Group::Setting, Kind::Power, nullptr, Module_Wireless_WAN_Switch, nullptr,
     [](const Board_State &s) { return s.wwanPower; }, Where(CFG_REG_WIRELESS)},
    {"wlan", "wlan", "WLAN module power", Group::Setting, Kind::Power, nullptr, Module_Wireless_LAN_Switch, nullptr,
     [](const Board_State &s) { return s.wlanPower; }, Where(CFG_REG_WIRELESS)},
    {"power-on-delay", "power-on-delay", "Power-on delay", Group::Setting, Kind::Enable, nullptr, Power_On_Delay,
     nullptr, [](const Board_State &s) { return s.powerOnDelay; }, Where(CFG_REG_POWER_DELAY)},
    {"power-on-delay-time", "power-on-delay/time", "Power-on delay time", Group::Setting, Kind::Time,
     &POWER_ON_TIMES, Power_On_Delay_Time, nullptr, [](const Board_State &s) { return s.powerOnDelayTime; },
     Where(CFG_REG_POWER_DELAY)},
    {"power-off-delay", "power-off-delay", "Power-off delay", Group::Setting, Kind::Enable, nullptr, Power_Off_Delay,
     nullptr, [](const Board_State &s) { return s.powerOffDelay; }, Where(CFG_REG_POWER_DELAY)},
    {"power-off-delay-time", "power-off-delay/time", "Power-off delay time", Group::Setting, Kind::Time,
     &POWER_OFF_TIMES, Power_Off_Delay_Time, nullptr, [](const Board_State &s) { return s.powerOffDelayTime; },
     Where(CFG_REG_POWER_DELAY)},
    {"wdt", "wdt", "Watchdog", Group::Watchdog, Kind::Enable, nullptr, WDT_Switch, nullptr,
     [](const Board_State &s) { return s.wdtEnabled; }, Where(PORT_WDT)},
    {"wdt-timeout", "wdt/timeout", "Watchdog time-out", Group::Watchdog, Kind::Time, &WATCHDOG_TIMES,
     WDT_Time_Setting, nullptr, [](const Board_State &s) { return s.wdtTime; }, Where(PORT_WDT)},
    // clang-format on
}};

const Item *Find_Item(std::string_view word)
{
    const std::string lower = To_Lower(word);
    for (const Item &item : ITEMS)
        if (item.word == lower)
            return &item;
    return nullptr;
}

std::vector<const Item *> Items_In(Group group)
{
    std::vector<const Item *> items;
    for (const Item &item : ITEMS)
        if (item.group == group)
            items.push_back(&item);
    return items;
}

const Item &Item_Named(std::string_view word, std::optional<Group> group)
{
    const Item *item = Find_Item(word);
    if (item != nullptr && (!group || item->group == *group))
        return *item;
    std::string list;
    for (const Item &candidate : ITEMS)
        if (!group || candidate.group == *group)
            list += (list.empty() ? "" : ", ") + std::string(candidate.word);
    const char *what = !group                     ? "item"
                       : *group == Group::Input   ? "input"
                       : *group == Group::Output  ? "output"
                       : *group == Group::Setting ? "setting"
                                                  : "watchdog item";
    throw InvalidValue("unknown " + std::string(what) + " '" + std::string(word) + "': expected " + list);
}

const Item &Gpo(int line) { return ITEMS.at(static_cast<std::size_t>(line - 1)); }
const Item &Gpi(int line) { return ITEMS.at(static_cast<std::size_t>(line + 3)); }
const Item &Ignition() { return ITEMS[8]; }

std::pair<std::string_view, std::string_view> State_Words(const Item &item)
{
    const StateWords words = Words_Of(item.kind);
    return {words.off, words.on};
}

std::string Value_Word(const Item &item, int value)
{
    if (item.kind == Kind::Time) {
        if (value < 0 || static_cast<std::size_t>(value) >= item.times->size())
            return "unknown";
        return std::string((*item.times)[static_cast<std::size_t>(value)].word);
    }
    const auto [off, on] = State_Words(item);
    return std::string(value != 0 ? on : off);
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

std::string Expected_Words(const Item &item)
{
    if (item.kind == Kind::Time)
        return "one of " + Joined(*item.times);
    const StateWords words = Words_Of(item.kind);
    return std::string(words.on) + " or " + std::string(words.off);
}

int Parse_Value(const Item &item, std::string_view text)
{
    const std::string what = std::string(item.word) + " value";
    if (item.kind != Kind::Time) {
        const StateWords words = Words_Of(item.kind);
        const std::string lower = To_Lower(text);
        if (lower == words.on)
            return 1;
        if (lower == words.off)
            return 0;
        for (const Word &word : words.also)
            if (lower == word.text)
                return word.value;
        throw InvalidValue("invalid " + what + " '" + std::string(text) + "': expected " + Expected_Words(item));
    }
    // A time, matched by its length: "60s" is "1min"; a bare number is seconds.
    const std::string expected = "expected " + Expected_Words(item);
    Duration wanted{};
    try {
        wanted = Parse_Duration(text, what);
    } catch (const InvalidValue &) {
        throw InvalidValue("invalid " + what + " '" + std::string(text) + "': " + expected);
    }
    for (std::size_t code = 0; code < item.times->size(); ++code)
        if ((*item.times)[code].time == wanted)
            return static_cast<int>(code);
    throw InvalidValue("invalid " + what + " '" + std::string(text) + "': " + expected);
}

Assignment Parse_Assignment(std::string_view text, std::initializer_list<Group> groups)
{
    const auto equals = text.find('=');
    if (equals == std::string_view::npos)
        throw InvalidValue("'" + std::string(text) + "' is not ITEM=VALUE");
    const std::string_view word = text.substr(0, equals);
    const Item *item = Find_Item(word);
    bool allowed = false;
    for (Group group : groups)
        allowed = allowed || (item != nullptr && item->group == group);
    if (!allowed) {
        std::string list;
        for (const Item &candidate : ITEMS)
            for (Group group : groups)
                if (candidate.group == group)
                    list += (list.empty() ? "" : ", ") + std::string(candidate.word);
        throw InvalidValue((item == nullptr ? "unknown item '" : "'") + std::string(word) +
                           (item == nullptr ? "'" : "' is not taken here") + ": expected " + list);
    }
    return {item, Parse_Value(*item, text.substr(equals + 1))};
}

int Parse_Line(std::string_view text, std::string_view what)
{
    return Parse_Word(text, {{"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}}, what);
}

Assignment Parse_Delay(const Item &delay, const Item &time, std::string_view text)
{
    // The delay's own words (enable, disabled, on, 0 ...) first: no time of
    // a delay's table is a bare 0 or 1 seconds, so nothing is ambiguous.
    try {
        return {&delay, Parse_Value(delay, text)};
    } catch (const InvalidValue &) {}
    try {
        return {&time, Parse_Value(time, text)};
    } catch (const InvalidValue &) {
        throw InvalidValue("invalid " + std::string(delay.word) + " '" + std::string(text) +
                           "': expected enable, disable or one of " + Joined(*time.times));
    }
}

} // namespace kestrun::core
