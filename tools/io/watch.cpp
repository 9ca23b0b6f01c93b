// watch: a line for every change of the items followed.
#include "commands.h"

#include "read_retries.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

namespace kestrun::tools::io {

using namespace kestrun::core;
using std::chrono::steady_clock;

namespace {

// Reports item changes by polling the board: it keeps the last good reading, compares the followed
// items with it and prints a line for each that differs. Watch_Commands registers the command and
// binds its options to a shared WatchOptions; once the command line is parsed, Watch_Plan checks
// them and picks the items, and Watch_Action makes the action that runs the loop. Bad arguments
// are thus refused before the board is read. The loop ends at a stop signal, after the wanted
// number of changes, or when the output cannot be written.
Action Watch_Action(std::vector<const Item *> items, Duration interval, std::optional<int> count, bool json)
{
    return [items = std::move(items), interval, count, json](Board &board) {
        StopSignals stop;
        BoardSession &session = board.Session();
        ReadRetries retries(Log);
        // Never the watchdog register: a poller that read it would keep a
        // hung system alive.
        std::optional<Board_State> last;
        int changes = 0;
        for (auto poll = steady_clock::now();;) {
            Board_State now{};
            if (retries.Try([&] { now = session.Read_State(); })) {
                // The first good reading has nothing to be compared with, so the loop then runs
                // over an empty list and prints nothing.
                for (const Item *item : last ? items : std::vector<const Item *>{}) {
                    const int value = item->get(now);
                    if (value == item->get(*last))
                        continue;
                    const std::string time = Format_Timestamp(std::chrono::system_clock::now());
                    if (json)
                        std::cout << nlohmann::ordered_json{{"time", time},
                                                            {"name", item->word},
                                                            {"value", Value_Word(*item, value)}}
                                         .dump()
                                  << std::endl;
                    else
                        std::cout << time << ' ' << item->word << ' ' << Value_Word(*item, value) << std::endl;
                    if (!std::cout)
                        throw Failure("could not write the output");
                    // Counts lines, not readings: with a count of 1 and two items changed in one
                    // reading, only the first in table order is printed.
                    if (count && ++changes == *count)
                        return EXIT_DONE;
                }
                // Stays untouched when a reading fails, so a change during the gap shows up at the
                // next good reading.
                last = now;
            }
            // Next_Poll is given the planned time of this poll, not the time at which the printing
            // ended.
            poll = Next_Poll(poll, interval);
            if (stop.Sleep_Until(poll) != 0)
                return EXIT_DONE;
        }
    };
}

std::string Watch_Details()
{
    return "Each line is the time, the item and its new value:\n"
           "  2026-12-16T08:15:02.301+01:00 ignition off\n"
           "or with --json one object per line, its keys in this order:\n"
           "  {\"time\":\"2026-12-16T08:15:02.301+01:00\",\"name\":\"ignition\",\"value\":\"off\"}\n" +
           Paragraph("Without ITEM it follows the inputs " + Words_Of(Items_In(Group::Input), " ") +
                     "; --all follows every output, input and setting. Never the watchdog: " + WATCHDOG_READ_NOTE +
                     ".") +
           "The board is read once every interval; a change shorter than that may be\n"
           "missed, and the changes of one reading come in the order of 'status'.\n"
           "SIGINT or SIGTERM ends the watch (exit status 0).";
}

struct WatchOptions {
    std::vector<std::string> items;
    std::string interval, count;
    bool all = false;
    bool json = false;
};

Action Watch_Plan(const WatchOptions &o)
{
    if (o.all && !o.items.empty())
        throw UsageError("watch: expected items or --all, not both");
    std::vector<const Item *> items = o.all             ? Pollable_Items()
                                      : o.items.empty() ? Items_In(Group::Input)
                                                        : Named_Items(o.items, "watch", Pollable_Items());
    // The changes of one reading come in the table's order, however the
    // items were named: ITEMS is one array.
    std::sort(items.begin(), items.end());
    const Duration interval = Interval(o.interval, std::chrono::milliseconds(100));
    std::optional<int> count;
    // An empty text leaves count unset, and the watch then runs without a limit on changes.
    if (!o.count.empty())
        count = Parse_Count(o.count, "count");
    return Watch_Action(std::move(items), interval, count, o.json);
}

} // namespace

std::vector<Command> Watch_Commands()
{
    return {
        {"watch", "[ITEM...]", "Print a line for every change of the inputs, or of the items given.", Watch_Details,
         [](CLI::App &app) -> Plan {
             // The parser keeps references to these fields and fills them after this function has
             // returned; the plan's copy of the pointer keeps them alive until then.
             auto o = std::make_shared<WatchOptions>();
             app.add_option("ITEM", o->items);
             app.add_flag("-a,--all", o->all, "follow every output, input and setting");
             app.add_option("-i,--interval", o->interval, "read the board every D (default 100ms)")
                 ->option_text("<D>");
             app.add_option("-c,--count", o->count, "exit after N changes")->option_text("<N>");
             app.add_flag("-j,--json", o->json, "print JSON lines: {\"time\":...,\"name\":...,\"value\":...}");
             return [o] { return Watch_Plan(*o); };
         }},
    };
}

} // namespace kestrun::tools::io
