// wdt: the hardware watchdog switched on and off, its time-out and its
// count; `wdt keepalive` is in keepalive.cpp.
#include "commands.h"

#include <kestrun/board.h>

#include <memory>

namespace kestrun::tools::io {

using namespace kestrun::core;

namespace {

// How else a watchdog time-out may be written, with two of the table's own.
std::string Describe_Watchdog_Timeout()
{
    // Takes the label of the last time and the word of the one before it, so the examples follow
    // the table, which must hold at least two times.
    const auto &times = kestrun::board::WATCHDOG_TIMES;
    return "A unit may be given: " + std::string(times[times.size() - 2].word) + ", \"" +
           std::string(times.back().label) +
           "\". The board resets that long after the\n"
           "last access to the watchdog while it is enabled. Whether it is enabled stays\n"
           "as it is.";
}

Plan Switch(int value)
{
    // Only the value is captured; the item is looked up when the plan runs, and the write itself
    // waits for the action that the plan returns.
    return [value] { return Write_Action(Item_Named("wdt"), value); };
}

struct TimeoutArguments {
    std::string seconds;
};

} // namespace

// Declared outside the unnamed namespace, since a name inside it could not be defined by another
// source file.
Command Keepalive_Command();

std::vector<Command> Watchdog_Commands()
{
    return {
        {"wdt", "ACTION [ARGS]", "Drive the hardware watchdog.",
         Fixed("Every access to the watchdog restarts its count, enable, disable and\n"
               "timeout included."),
         nullptr},
        {"wdt enable", "", "Switch the watchdog on.", nullptr, [](CLI::App &) { return Switch(1); }},
        {"wdt disable", "", "Switch the watchdog off.", nullptr, [](CLI::App &) { return Switch(0); }},
        {"wdt timeout", "SECONDS", "Set the watchdog time-out: " + Watchdog_Timeouts() + " seconds.",
         Describe_Watchdog_Timeout,
         [](CLI::App &app) -> Plan {
             // Shared with the plan because the parser writes to seconds only after this function
             // has returned.
             auto a = std::make_shared<TimeoutArguments>();
             app.add_option("SECONDS", a->seconds);
             return [a] {
                 Require(a->seconds, "wdt timeout: expected the time-out in seconds: " + Watchdog_Timeouts());
                 // The same item gives the text its meaning and receives the value, so the two
                 // cannot drift apart.
                 const Item &timeout = Item_Named("wdt-timeout");
                 return Write_Action(timeout, Parse_Value(timeout, a->seconds));
             };
         }},
        {"wdt clear", "", "Restart the watchdog's count.", nullptr,
         [](CLI::App &) -> Plan {
             return [] {
                 return Action([](Board &board) {
                     board.Session().Clear_Watchdog();
                     return EXIT_DONE;
                 });
             };
         }},
        Keepalive_Command(),
    };
}

} // namespace kestrun::tools::io
