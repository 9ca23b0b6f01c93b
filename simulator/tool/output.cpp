/*
 * Turns a board's status and trace entries into text for people and JSON for programs. Both status
 * forms start from the same Status value and take their item words from core::ITEMS applied to
 * State_Of's result, so they agree on each item's state. The helpers in the unnamed namespace
 * settle how hexadecimal numbers, times, levels and faults are written. Print_Trace is the one
 * function here that reads from a board and prints: it fetches entries in rounds, formats each
 * with Trace_Json or Trace_Text, and carries the last sequence number into the next round.
 */
#include "output.h"

#include "cli.h"
#include "items.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace kestrun::sim::tool {

namespace {

// The width is a minimum number of digits, filled with zeros: Hex(5, 2) gives 0x05, while
// Hex(0x300, 0) gives 0x300. With the widths used here, 0 and 2, even a 32-bit value needs only 10
// characters and the terminating null.
std::string Hex(unsigned value, int width)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", width, value);
    return text;
}

// Every time kestrun-sim shows is written as kestrun-io's and kestrun-mqtt's
// are, so that lines of all three can be read side by side.
std::string Time_Text(std::int64_t unixNs)
{
    // The system clock's tick differs between platforms and may be coarser than a nanosecond.
    // Chrono does not convert to a coarser unit implicitly, hence the explicit cast, which drops
    // the remainder.
    return core::Format_Timestamp(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(unixNs))));
}

// Here and in On_Off, bit is a mask such as 0x04, not a bit position.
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
    // The values are matched to BankFields by position, and Status_Json unpacks them by position
    // again. Two fields of the same type swapped in one place would still compile and show the
    // wrong values.
    return {r.bank[CFG_REG_WIRELESS], delay, board::POWER_ON_TIME.Get(delay), board::POWER_OFF_TIME.Get(delay)};
}

Json Fault_Json(const PortFault &fault)
{
    // The port key is there even when no port is set, so readers find the same keys each time.
    // Null together with an active fault means every port, as Fault_Text words it.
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

Json Items_Json(const Board_State &state)
{
    // Starting from an object rather than a default Json, which is null, fixes the type before any
    // item is added. The ordered Json type keeps the items in the order of the table.
    Json items = Json::object();
    for (const core::Item &item : core::ITEMS)
        items[std::string(item.word)] = core::Value_Word(item, item.get(state));
    return items;
}

Json Status_Json(const std::string &path, const Status &s)
{
    const auto &r = s.registers;
    const auto [wireless, delay, onCode, offCode] = Bank_Fields(r);
    Json j;
    j["state_file"] = path;
    // The registers go out as plain numbers, since JSON has no hexadecimal; Status_Text shows the
    // same bytes in hexadecimal.
    j["raw"] = {{"led_status", r.ledStatus}, {"gpio", r.gpio},       {"wdt", r.wdt},
                {"cfg_index", r.cfgIndex},   {"wireless", wireless}, {"power_delay", delay}};
    j["items"] = Items_Json(State_Of(r));
    j["outputs"] = Json::object();
    j["inputs"] = Json::object();
    // One index serves both tables, so GPI must have at least as many entries as GPO. Names count
    // from 1: index 0 gives gpo1 and gpi1, both taken from the gpio register under different
    // masks.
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
    // A count that has run past its end shows as 0 instead of a negative time. Without a count the
    // key stays null, where Status_Text says "stopped".
    if (w.secondsLeft)
        j["watchdog"]["seconds_left"] = std::max(0.0, *w.secondsLeft);
    if (w.lastResetNs)
        j["watchdog"]["last_reset"] = Time_Text(*w.lastResetNs);
    j["wwan_power"] = On_Off(wireless, WWAN_POWER);
    j["wlan_power"] = On_Off(wireless, WLAN_POWER);
    // The enable bit and the time code share one register but are reported separately, so the code
    // and its time appear even while the delay is disabled. The same holds for the power-off
    // delay.
    j["power_on_delay"] = {
        {"enabled", (delay & POWER_ON_ENABLE) != 0}, {"code", onCode}, {"time", Power_On_Delay_Label(onCode)}};
    j["power_off_delay"] = {
        {"enabled", (delay & POWER_OFF_ENABLE) != 0}, {"code", offCode}, {"time", Power_Off_Delay_Label(offCode)}};
    j["faults"] = {{"init", s.faults.init}, {"read", Fault_Json(s.faults.read)}, {"write", Fault_Json(s.faults.write)}};
    return j;
}

std::string Status_Text(const std::string &path, const Status &s)
{
    const auto &r = s.registers;
    const auto &w = s.watchdog;
    std::string text;
    // The items' words are at most 20 letters ("power-off-delay-time").
    const auto line = [&text](std::string_view label, const std::string &value) {
        // Values start in column 22, counted from 0: "state file" has 10 letters and gets 12
        // spaces. The size test is needed because the subtraction is unsigned, and a label longer
        // than 22 would otherwise ask for an enormous number of spaces.
        text += std::string(label) + std::string(label.size() < 22 ? 22 - label.size() : 1, ' ') + value + "\n";
    };
    line("state file", path);
    const Board_State state = State_Of(r);
    for (const core::Item &item : core::ITEMS)
        line(item.word, core::Value_Word(item, item.get(state)));
    if (w.secondsLeft) {
        char left[32];
        std::snprintf(left, sizeof left, "%.1f s left", std::max(0.0, *w.secondsLeft));
        line("watchdog count", left);
    } else {
        line("watchdog count", "stopped");
    }
    line("board resets",
         std::to_string(w.resets) + (w.lastResetNs ? ", the last at " + Time_Text(*w.lastResetNs) : std::string()));
    // Active faults are joined with commas, for example "init, read (port 0x300)"; an empty string
    // at the end becomes "none".
    std::string faults;
    if (s.faults.init)
        faults += "init";
    if (s.faults.read.active)
        faults += std::string(faults.empty() ? "" : ", ") + "read (" + Fault_Text(s.faults.read) + ")";
    if (s.faults.write.active)
        faults += std::string(faults.empty() ? "" : ", ") + "write (" + Fault_Text(s.faults.write) + ")";
    line("injected faults", faults.empty() ? "none" : faults);
    const std::uint8_t wireless = r.bank[CFG_REG_WIRELESS], delay = r.bank[CFG_REG_POWER_DELAY];
    line("raw", std::string(board::PORT_LED_STATUS.name) + "=" + Hex(r.ledStatus, 2) + " " +
                    std::string(board::PORT_GPIO.name) + "=" + Hex(r.gpio, 2) + " " +
                    std::string(board::PORT_WDT.name) + "=" + Hex(r.wdt, 2) + " index=" + Hex(r.cfgIndex, 2) + " " +
                    std::string(board::CFG_REG_WIRELESS.name) + "=" + Hex(wireless, 2) + " " +
                    std::string(board::CFG_REG_POWER_DELAY.name) + "=" + Hex(delay, 2));
    return text;
}

Json Trace_Json(const TraceEntry &e)
{
    // Port, value, size and result are written for every kind of entry, while Trace_Text shows
    // only those that suit the call.
    return Json{{"seq", e.seq},   {"time", Time_Text(e.timeNs)},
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
        // The value is shown as read only when the call returned 1; for other results the line
        // ends with the result.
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
    // The widths repeat those of the header in Print_Trace, so change both together. A line too
    // long for the buffer is cut short, not written past its end.
    std::snprintf(line, sizeof line, "%-8llu %-29s %7u  %s", static_cast<unsigned long long>(e.seq),
                  Time_Text(e.timeNs).c_str(), e.pid, call.c_str());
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
        std::printf("%-8s %-29s %7s  %s\n", "SEQ", "TIME", "PID", "CALL");
    for (;;) {
        // Set back to 0 in each round, so a loss reported once is not reported again in the next.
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
            // The next round asks for entries from this number on; a round without entries leaves
            // it unchanged.
            last = entry.seq;
        }
        // ferror also catches a printf that failed earlier, which a later successful flush would
        // not reveal. Throwing here also ends a follow whose output can no longer be written.
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            throw kestrun::core::Failure("cannot write the trace");
        // The test of follow must come first, because stop is empty without it. A result other
        // than 0 means a stop signal arrived during the 100 ms wait, and the function then returns
        // normally.
        if (!follow || stop->Sleep_Until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)) != 0)
            return;
    }
}

} // namespace kestrun::sim::tool
