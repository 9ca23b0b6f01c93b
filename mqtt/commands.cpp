#include "commands.h"

#include "tools-common.h"

namespace kestrun::mqtt {

using tools::UsageError;

namespace {

const char *Delay_Topic(const tools::Delay &delay)
{
    return &delay == &tools::POWER_ON_DELAY ? "power-on-delay" : "power-off-delay";
}

} // namespace

bool Is_Plain_Word(std::string_view payload)
{
    if (payload.empty() || payload.size() > MAX_PAYLOAD)
        return false;
    for (char c : payload)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

Commands::Commands(bool allowWatchdog, bool allowPowerDelays) : watchdog_(allowWatchdog), delays_(allowPowerDelays)
{
    names_ = {"gpo1", "gpo2", "gpo3", "gpo4", "led", "wwan", "wlan"};
    if (watchdog_)
        names_.insert(names_.end(), {"wdt", "wdt/timeout"});
    if (delays_)
        names_.insert(names_.end(), {"power-on-delay", "power-off-delay"});
}

std::vector<std::string> Commands::State_Names() const
{
    std::vector<std::string> state;
    for (const std::string &name : names_) {
        state.push_back(name);
        if (name == "power-on-delay" || name == "power-off-delay")
            state.push_back(name + "/time");
    }
    return state;
}

Order Commands::Parse(const std::string &name, std::string_view payload) const
{
    bool known = false;
    for (const std::string &candidate : names_)
        known = known || candidate == name;
    if (!known) {
        if (name == "wdt" || name == "wdt/timeout")
            throw UsageError("the watchdog is not remotely settable here (allow_watchdog is off)");
        if (name == "power-on-delay" || name == "power-off-delay")
            throw UsageError("the power delays are not remotely settable here (allow_power_delays is off)");
        throw UsageError("unknown command");
    }
    if (!Is_Plain_Word(payload))
        throw UsageError("malformed value: expected one word of at most " + std::to_string(MAX_PAYLOAD) +
                         " printable ASCII characters");
    const std::string text(payload);

    if (name.size() == 4 && name.starts_with("gpo")) {
        const int line = tools::Parse_Line(name.substr(3), "output");
        const int level = tools::Parse_Level(text);
        return {&tools::GPO[static_cast<std::size_t>(line - 1)], level, {{name, level != 0 ? "high" : "low"}}};
    }
    if (name == "led") {
        const int mode = tools::Parse_Led_Mode(text);
        return {&tools::LED_MODE, mode, {{name, mode != 0 ? "3.5g" : "wireless"}}};
    }
    if (name == "wwan" || name == "wlan") {
        const int power = tools::Parse_Power(text);
        return {name == "wwan" ? &tools::WWAN_POWER : &tools::WLAN_POWER, power, {{name, power != 0 ? "on" : "off"}}};
    }
    if (name == "wdt") {
        const int enable = tools::Parse_Word(text, {{"enable", 1}, {"disable", 0}}, "watchdog switch");
        return {&tools::WDT_ENABLE, enable, {{name, enable != 0 ? "enabled" : "disabled"}}};
    }
    if (name == "wdt/timeout") {
        const int code = tools::Parse_Watchdog_Timeout(text);
        return {&tools::WDT_TIMEOUT,
                code,
                {{name, std::to_string(board::WATCHDOG_TIMES[static_cast<std::size_t>(code)].time.count())}}};
    }
    const tools::Delay &delay = name == "power-on-delay" ? tools::POWER_ON_DELAY : tools::POWER_OFF_DELAY;
    const auto [setting, argument] = tools::Parse_Delay(delay, text);
    const std::string topic = Delay_Topic(delay);
    if (setting == &delay.enable)
        return {setting, argument, {{topic, argument != 0 ? "enabled" : "disabled"}}};
    return {setting, argument, {{topic + "/time", std::string(delay.times[static_cast<std::size_t>(argument)].word)}}};
}

} // namespace kestrun::mqtt
