#include "output.h"

#include "cli.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

namespace kestrun::sim::tool {

namespace {

std::string Hex(unsigned value, int width)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", width, value);
    return text;
}

std::string Iso_Time(std::int64_t unixNs, int decimals)
{
    const std::time_t seconds = static_cast<std::time_t>(unixNs / 1'000'000'000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string result = text;
    if (decimals > 0) {
        long long fraction = unixNs % 1'000'000'000;
        for (int i = decimals; i < 9; ++i)
            fraction /= 10;
        std::string digits = std::to_string(fraction < 0 ? -fraction : fraction);
        result +=
            "." +
            std::string(static_cast<std::size_t>(decimals) - std::min(digits.size(), std::size_t(decimals)), '0') +
            digits;
    }
    return result + "Z";
}

const char *Level(std::uint8_t reg, std::uint8_t bit) { return (reg & bit) != 0 ? "high" : "low"; }
const char *On_Off(std::uint8_t reg, std::uint8_t bit) { return (reg & bit) != 0 ? "on" : "off"; }

// The two configuration bank registers, and the delay codes in the second.
struct BankFields {
    std::uint8_t wireless;
    std::uint8_t delay;
    unsigned onCode;
    unsigned offCode;
};

BankFields Bank_Fields(const Registers &r)
{
    const std::uint8_t delay = r.bank[CFG_REG_POWER_DELAY];
    return {r.bank[CFG_REG_WIRELESS], delay, board::POWER_ON_TIME.Get(delay), board::POWER_OFF_TIME.Get(delay)};
}

Json Fault_Json(const PortFault &fault)
{
    Json f = {{"active", fault.active}, {"port", nullptr}};
    if (fault.port)
        f["port"] = *fault.port;
    return f;
}

std::string Fault_Text(const PortFault &fault)
{
    if (!fault.active)
        return "";
    return fault.port ? "port " + Hex(*fault.port, 0) : "every port";
}

} // namespace

Json Status_Json(const std::string &path, const Status &s)
{
    const auto &r = s.registers;
    const auto [wireless, delay, onCode, offCode] = Bank_Fields(r);
    Json j;
    j["state_file"] = path;
    j["raw"] = {{"led_status", r.ledStatus}, {"gpio", r.gpio},       {"wdt", r.wdt},
                {"cfg_index", r.cfgIndex},   {"wireless", wireless}, {"power_delay", delay}};
    j["outputs"] = Json::object();
    j["inputs"] = Json::object();
    for (std::size_t i = 0; i < board::GPO.size(); ++i) {
        j["outputs"]["gpo" + std::to_string(i + 1)] = Level(r.gpio, board::GPO[i].mask);
        j["inputs"]["gpi" + std::to_string(i + 1)] = Level(r.gpio, board::GPI[i].mask);
    }
    j["inputs"]["ignition"] = On_Off(r.ledStatus, IGNITION);
    j["led_mode"] = Led_Mode_Label((r.ledStatus & LED_MODE) != 0);
    const auto &w = s.watchdog;
    j["watchdog"] = {{"enabled", w.enabled},
                     {"code", w.code},
                     {"timeout", Watchdog_Timeout_Label(w.code)},
                     {"timeout_seconds", w.timeoutSeconds},
                     {"seconds_left", nullptr},
                     {"resets", w.resets},
                     {"last_reset", nullptr}};
    if (w.secondsLeft)
        j["watchdog"]["seconds_left"] = std::max(0.0, *w.secondsLeft);
    if (w.lastResetNs)
        j["watchdog"]["last_reset"] = Iso_Time(*w.lastResetNs, 3);
    j["wwan_power"] = On_Off(wireless, WWAN_POWER);
    j["wlan_power"] = On_Off(wireless, WLAN_POWER);
    j["power_on_delay"] = {
        {"enabled", (delay & POWER_ON_ENABLE) != 0}, {"code", onCode}, {"time", Power_On_Delay_Label(onCode)}};
    j["power_off_delay"] = {
        {"enabled", (delay & POWER_OFF_ENABLE) != 0}, {"code", offCode}, {"time", Power_Off_Delay_Label(offCode)}};
    j["faults"] = {{"init", s.faults.init}, {"read", Fault_Json(s.faults.read)}, {"write", Fault_Json(s.faults.write)}};
    return j;
}

void Print_Status(const std::string &path, const Status &s)
{
    const auto &r = s.registers;
    const auto [wireless, delay, onCode, offCode] = Bank_Fields(r);
    const auto &w = s.watchdog;
    std::printf("state file       %s\n", path.c_str());
    std::printf("outputs          GPO1 %s, GPO2 %s, GPO3 %s, GPO4 %s\n", Level(r.gpio, board::GPO[0].mask),
                Level(r.gpio, board::GPO[1].mask), Level(r.gpio, board::GPO[2].mask),
                Level(r.gpio, board::GPO[3].mask));
    std::printf("inputs           GPI1 %s, GPI2 %s, GPI3 %s, GPI4 %s\n", Level(r.gpio, board::GPI[0].mask),
                Level(r.gpio, board::GPI[1].mask), Level(r.gpio, board::GPI[2].mask),
                Level(r.gpio, board::GPI[3].mask));
    std::printf("ignition         %s\n", On_Off(r.ledStatus, IGNITION));
    std::printf("LED mode         %s\n", Led_Mode_Label((r.ledStatus & LED_MODE) != 0));
    std::string watchdog = std::string(w.enabled ? "enabled" : "disabled") + ", time-out " +
                           Watchdog_Timeout_Label(w.code) + " (code " + std::to_string(w.code) + ")";
    if (w.secondsLeft) {
        char left[32];
        std::snprintf(left, sizeof left, ", %.1f sec left", std::max(0.0, *w.secondsLeft));
        watchdog += left;
    }
    std::printf("watchdog         %s\n", watchdog.c_str());
    std::printf("board resets     %llu%s\n", static_cast<unsigned long long>(w.resets),
                w.lastResetNs ? (", last at " + Iso_Time(*w.lastResetNs, 3)).c_str() : "");
    std::printf("3.5G (WWAN)      %s\n", On_Off(wireless, WWAN_POWER));
    std::printf("WLAN             %s\n", On_Off(wireless, WLAN_POWER));
    std::printf("power-on delay   %s, %s (code %u)\n", (delay & POWER_ON_ENABLE) ? "enabled" : "disabled",
                Power_On_Delay_Label(onCode), onCode);
    std::printf("power-off delay  %s, %s (code %u)\n", (delay & POWER_OFF_ENABLE) ? "enabled" : "disabled",
                Power_Off_Delay_Label(offCode), offCode);
    std::string faults;
    if (s.faults.init)
        faults += "init";
    if (s.faults.read.active)
        faults += std::string(faults.empty() ? "" : ", ") + "read (" + Fault_Text(s.faults.read) + ")";
    if (s.faults.write.active)
        faults += std::string(faults.empty() ? "" : ", ") + "write (" + Fault_Text(s.faults.write) + ")";
    std::printf("injected faults  %s\n", faults.empty() ? "none" : faults.c_str());
    std::printf("raw              %s=%s %s=%s %s=%s index=%s %s=%s %s=%s\n", board::PORT_LED_STATUS.name.data(),
                Hex(r.ledStatus, 2).c_str(), board::PORT_GPIO.name.data(), Hex(r.gpio, 2).c_str(),
                board::PORT_WDT.name.data(), Hex(r.wdt, 2).c_str(), Hex(r.cfgIndex, 2).c_str(),
                board::CFG_REG_WIRELESS.name.data(), Hex(wireless, 2).c_str(), board::CFG_REG_POWER_DELAY.name.data(),
                Hex(delay, 2).c_str());
}

Json Trace_Json(const TraceEntry &e)
{
    return Json{{"seq", e.seq},   {"time", static_cast<double>(e.timeNs / 1000) / 1e6},
                {"pid", e.pid},   {"entry", Entry_Name(e.entry)},
                {"port", e.port}, {"value", e.value},
                {"size", e.size}, {"result", e.result}};
}

std::string Trace_Text(const TraceEntry &e)
{
    std::string call;
    switch (e.entry) {
    case Entry::InitializeWinIo:
    case Entry::ShutdownWinIo: call = std::string(Entry_Name(e.entry)) + "() = " + std::to_string(e.result); break;
    case Entry::GetPortVal:
        call = "GetPortVal(" + Hex(e.port, 0) + ", size " + std::to_string(e.size) + ") = " + std::to_string(e.result);
        if (e.result == 1)
            call += ", read " + Hex(e.value, 2);
        break;
    case Entry::SetPortVal:
        call = "SetPortVal(" + Hex(e.port, 0) + ", " + Hex(e.value, 2) + ", size " + std::to_string(e.size) +
               ") = " + std::to_string(e.result);
        break;
    case Entry::WatchdogReset:
        call = "watchdog time-out: board reset (" + std::string(board::PORT_WDT.name) + " was " + Hex(e.value, 2) + ")";
        break;
    }
    char line[256];
    std::snprintf(line, sizeof line, "%-8llu %s %7u  %s", static_cast<unsigned long long>(e.seq),
                  Iso_Time(e.timeNs, 6).c_str(), e.pid, call.c_str());
    return line;
}

void Print_Trace(Board &board, bool asJson, bool follow)
{
    // Taken only while waiting for new entries: a stop never cuts a line.
    std::optional<kestrun::core::StopSignals> stop;
    if (follow)
        stop.emplace();
    std::uint64_t last = 0;
    if (!asJson)
        std::printf("%-8s %-27s %7s  %s\n", "SEQ", "TIME (UTC)", "PID", "CALL");
    for (;;) {
        std::uint64_t dropped = 0;
        const auto entries = board.Trace(last, &dropped);
        if (dropped != 0)
            kestrun::core::Print_Error("kestrun-sim", std::to_string(dropped) +
                                                          " trace entries were overwritten before they could be shown");
        for (const auto &entry : entries) {
            if (asJson)
                std::printf("%s\n", Trace_Json(entry).dump().c_str());
            else
                std::printf("%s\n", Trace_Text(entry).c_str());
            last = entry.seq;
        }
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            throw kestrun::core::Failure("cannot write the trace");
        if (!follow || stop->Sleep_Until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)) != 0)
            return;
    }
}

} // namespace kestrun::sim::tool
