// wait: until an item has a value, for a while if asked.
#include "commands.h"

#include "read_retries.h"

#include <memory>
#include <optional>

namespace kestrun::tools::io {

using namespace kestrun::core;
using std::chrono::steady_clock;

namespace {

Action Wait_Action(const Item &item, int wanted, Duration hold, std::optional<Duration> timeout, Duration interval)
{
    return [&item, wanted, hold, timeout, interval](Board &board) {
        StopSignals stop;
        BoardSession &session = board.Session();
        ReadRetries retries(Log);
        const auto start = steady_clock::now();
        const auto deadline = timeout ? start + *timeout : steady_clock::time_point::max();
        bool held = false; // at every reading since heldSince
        auto heldSince = start;
        for (auto poll = start;;) {
            int value = 0;
            const bool read = retries.Try([&] { value = session.Read(item); });
            const auto now = steady_clock::now();
            // The condition must hold at every reading through the whole
            // hold time: one reading against it starts the hold again. A
            // reading that failed is none.
            if (read && value != wanted) {
                held = false;
            } else if (read && !held) {
                held = true;
                heldSince = now;
            }
            if (held && now - heldSince >= hold)
                return EXIT_DONE;
            if (now >= deadline)
                return EXIT_TIMED_OUT;
            // Wake at the next poll, at the end of the hold, or at the
            // deadline, whichever comes first.
            if (now >= poll)
                poll = Next_Poll(poll, interval);
            auto wake = std::min(poll, deadline);
            if (held)
                wake = std::min(wake, heldSince + hold);
            // Stopped before the condition came: the caller must not go on
            // as if it had (a service would otherwise power the board off).
            if (const int signal = stop.Sleep_Until(wake); signal != 0)
                throw Stopped{signal};
        }
    };
}

std::string Wait_Details()
{
    return Paragraph(std::string("ITEM is an input, which the outside world changes, or an output or setting, which "
                                 "another program sets; VALUE is one of its words (case does not matter; a two-state "
                                 "item also takes on/off, high/low and 1/0). Not the watchdog: ") +
                     WATCHDOG_READ_NOTE + ".") +
           "With --hold the value must be read at every poll for that long; one reading\n"
           "of another value starts the hold again. Exit status 0 when it held, 3 when\n"
           "the time-out came first; killed by SIGINT or SIGTERM, it ends by that signal,\n"
           "so that 'kestrun-io wait ... && poweroff' does not go on.\n"
           "\n"
           "Items:\n" +
           Item_Table(Pollable_Items()) +
           "\n"
           "Example: kestrun-io wait ignition=off --hold 5min && systemctl poweroff";
}

struct WaitOptions {
    std::string condition, hold, timeout, interval;
};

Action Wait_Plan(const WaitOptions &o)
{
    Require(o.condition, "wait: expected ITEM=VALUE, e.g. ignition=off");
    const auto equals = o.condition.find('=');
    if (equals == std::string::npos)
        throw UsageError("invalid condition '" + o.condition + "': expected ITEM=VALUE, e.g. ignition=off");
    if (const Item *item = Find_Item(o.condition.substr(0, equals)); item && item->group == Group::Watchdog)
        throw UsageError("wait: not " + std::string(item->word) + ": " + WATCHDOG_READ_NOTE);
    const auto [item, wanted] = Parse_Assignment(o.condition, {Group::Output, Group::Input, Group::Setting});
    const Duration hold = o.hold.empty() ? Duration::zero() : Parse_Duration(o.hold, "hold time");
    std::optional<Duration> timeout;
    if (!o.timeout.empty())
        timeout = Parse_Duration(o.timeout, "time-out");
    return Wait_Action(*item, wanted, hold, timeout, Interval(o.interval, std::chrono::milliseconds(100)));
}

} // namespace

std::vector<Command> Wait_Commands()
{
    return {
        {"wait", "ITEM=VALUE", "Wait until an item has a value, for a while if asked.", Wait_Details,
         [](CLI::App &app) -> Plan {
             auto o = std::make_shared<WaitOptions>();
             app.add_option("CONDITION", o->condition);
             app.add_option("--hold", o->hold, "the value must hold for D (default 0)")->option_text("<D>");
             app.add_option("-t,--timeout", o->timeout, "give up after D with exit status 3 (default never)")
                 ->option_text("<D>");
             app.add_option("-i,--interval", o->interval, "read the item every D (default 100ms)")
                 ->option_text("<D>");
             return [o] { return Wait_Plan(*o); };
         }},
    };
}

} // namespace kestrun::tools::io
