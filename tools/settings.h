// The board's settings and the words that name them, as every tool takes
// them: kestrun-io on its command line, kestrun-mqtt in its commands. One
// set of parsers, so that a value is accepted or refused the same way
// everywhere. Each parser throws a UsageError that says what it expected.
#pragma once

#include "board.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace kestrun::tools {

extern const std::array<Setting, 4> GPO; // gpo1 .. gpo4
extern const Setting LED_MODE;
extern const Setting WDT_ENABLE;
extern const Setting WDT_TIMEOUT;
extern const Setting WWAN_POWER;
extern const Setting WLAN_POWER;

// A power delay: switched on and off, and a time code 0..7.
struct Delay {
    const char *name; // power-on delay, power-off delay
    Setting enable;
    Setting time;
    const board::TimeTable &times; // the delay of each code
};
extern const Delay POWER_ON_DELAY;
extern const Delay POWER_OFF_DELAY;

// 1..4, for an output or an input line; `what` names it in the message.
int Parse_Line(const std::string &text, const char *what);
// high/low, on/off, 1/0.
int Parse_Level(const std::string &text);
// on/off, 1/0.
int Parse_Power(const std::string &text);
// wireless (0) or 3.5g (1).
int Parse_Led_Mode(const std::string &text);
// gpi1 .. gpi4, ignition.
const Input &Parse_Input(const std::string &text);
// The value an input is waited for: the words that `kestrun-sim set` takes too.
int Parse_Input_Value(const Input &input, const std::string &text);
// A watchdog time-out of board::WATCHDOG_TIMES (a bare number is seconds), as
// its time code.
int Parse_Watchdog_Timeout(const std::string &text);
// enable, disable or one of the delay's times: the setting to write and its argument.
std::pair<const Setting *, int> Parse_Delay(const Delay &delay, const std::string &text);

// A time code from a time, matched by its length: "60s" is "1min".
std::optional<int> Time_Code(const std::string &text, const board::TimeTable &times);
// The times' words as one space-separated list, for messages and help.
std::string Joined(const board::TimeTable &times);
// The watchdog's time-outs as one space-separated list of bare numbers of
// seconds, as `wdt timeout` takes them.
std::string Watchdog_Timeouts();

} // namespace kestrun::tools
