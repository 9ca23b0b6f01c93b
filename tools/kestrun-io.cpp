// kestrun-io: the board's I/O from the shell and from scripts.
//
// Every command line is checked completely before the board is touched, so a
// usage error never leaves half a change behind.
#include "command_line.h"

#include "cli.h"
#include "health.h"
#include "items.h"
#include "power_manager.h"
#include "programs.h"
#include "read_retries.h"
#include "session.h"

#include <Kestrun_IO.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

using namespace kestrun::core;
using kestrun::tools::Action;
using std::chrono::steady_clock;

namespace {

// Turns a command line into one action on the board and runs it, in two separate phases.
// Plan_Command_Line builds the parser from the table in Commands, lets it fill one Parsed, and
// calls the chosen command's plan, which checks the arguments and returns an Action or throws. Run
// then executes that Action and turns its result or exception into an exit status. The actions
// open the BoardSession themselves, so planning does not need the board. An Action outlives the
// Parsed it was made from, so it must own copies of what it uses or point into static tables such
// as ITEMS.
constexpr const char *PROG = "kestrun-io";

// A command that a signal stopped, thrown once the board is released.
struct Stopped {
    // The number of the signal that ended the action; Run hands it to Die_By, so that the caller
    // sees a death by that signal and not an ordinary exit status.
    int signal;
};

void Require(const std::string &argument, const char *message)
{
    // The parser leaves a word that was not given as an empty string, so missing and empty
    // arguments are refused alike, with a message that names what the command expected.
    if (argument.empty())
        throw UsageError(message);
}

// ---- Output ---------------------------------------------------------------

void Print_Reading(const Item &item, int value, bool json)
{
    // The nested braces make an object with one key, the item's word, and not an array:
    // nlohmann::json reads a list of pairs that start with a string as an object.
    if (json)
        std::cout << nlohmann::json{{item.word, Value_Word(item, value)}}.dump() << '\n';
    else
        std::cout << Value_Word(item, value) << '\n';
}

// `ITEM  VALUE` lines with the values in one column, or one JSON object with
// the same keys in the same order, so that a script can switch between them.
void Print_Items(const std::vector<const Item *> &items, const Board_State &state, bool json)
{
    if (json) {
        // An ordered_json keeps the keys in the order they are added; the plain json type would
        // sort them by name and lose the order of the items.
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const Item *item : items)
            object[std::string(item->word)] = Value_Word(*item, item->get(state));
        std::cout << object.dump() << '\n';
        // An empty list gives an empty object here and no output at all in the text form.
        return;
    }
    // The longest word sets the column. With gpo1 (4 letters) and ignition (8 letters) the width
    // is 8, so gpo1 is followed by 8 - 4 + 2 = 6 blanks and ignition by 2, and both values start
    // at the same place.
    std::size_t width = 0;
    for (const Item *item : items)
        width = std::max(width, item->word.size());
    for (const Item *item : items)
        std::cout << item->word << std::string(width - item->word.size() + 2, ' ')
                  << Value_Word(*item, item->get(state)) << '\n';
}

// What `status` shows: every output, input and setting, and the watchdog's
// items only when asked for, since reading them restarts its count.
std::vector<const Item *> Status_Items(bool watchdog)
{
    // The pointers lead into ITEMS and stay valid for the whole run, so actions may keep them. The
    // order is the table's, which is also the order in which status prints.
    std::vector<const Item *> items;
    for (const Item &item : ITEMS)
        if (item.group != Group::Watchdog || watchdog)
            items.push_back(&item);
    return items;
}

bool Any_Watchdog(const std::vector<const Item *> &items)
{
    // Decides whether Show_Action asks for the watchdog's part of the state. One such item among
    // many is enough, and an empty list needs none.
    return std::any_of(items.begin(), items.end(), [](const Item *item) { return item->group == Group::Watchdog; });
}

// ---- Commands -------------------------------------------------------------

Action Write_Action(const Item &item, int value)
{
    // The item is captured by reference and used only when the action runs, so it must outlive the
    // plan. Entries of the item table do; a local copy of an Item would not.
    return [&item, value] {
        // The session is opened inside the action, not while planning, so that a usage error is
        // reported even where the board cannot be reached.
        BoardSession board;
        board.Set(item, value);
        return EXIT_DONE;
    };
}

Action Read_Action(const Item &item, bool json)
{
    // As in Write_Action, the item is held by reference and must be a table entry. Reading and
    // printing happen in one statement, so a read that throws leaves no half line on stdout.
    return [&item, json] {
        BoardSession board;
        Print_Reading(item, board.Read(item), json);
        return EXIT_DONE;
    };
}

Action Write_All_Action(std::vector<Assignment> assignments)
{
    // The list is moved into the action, which then owns it. The items it points to are table
    // entries, so only the pairs need to be kept.
    return [assignments = std::move(assignments)] {
        BoardSession board;
        // One session serves all the writes, in the order given. An exception from Set ends the
        // loop: in a list of three, a failure at the second leaves the first written and the third
        // untouched.
        for (const auto &[item, value] : assignments)
            board.Set(*item, value);
        return EXIT_DONE;
    };
}

// One reading of the board for all the items, so that they belong together;
// for people, with how the board was reached when `access` asks for it. The
// JSON form holds the items alone, as scripts take them.
Action Show_Action(std::vector<const Item *> items, bool json, bool access = false)
{
    return [items = std::move(items), json, access] {
        BoardSession board;
        // The watchdog's part is asked for only when one of the items needs it, because reading it
        // restarts the count. A plain status must not keep a hung system alive.
        Print_Items(items, board.Read_State(Any_Watchdog(items)), json);
        // The blank line sets this apart from the item rows. In JSON it would be a second,
        // unparsable piece of output after the object.
        if (access && !json)
            std::cout << "\nAccess: " << board.Access_Path() << '\n';
        return EXIT_DONE;
    };
}

// The watchdog's time-out as the board has it now; the read restarts the
// count, as every keep-alive does.
Duration Watchdog_Timeout(BoardSession &board)
{
    // Zeroed first, so that no field is left undefined before the read fills it.
    Board_State state{};
    try {
        state = board.Read_State(true);
    } catch (const Failure &failure) {
        // Thrown again as a Failure, so that Run still gives the status of a failed read, now with
        // words that say which step it was.
        throw Failure(std::string("could not read the watchdog's time-out: ") + failure.what());
    }
    const auto &times = kestrun::board::WATCHDOG_TIMES;
    // Keeps the index inside the table whatever the register holds: a negative code becomes 0 and
    // one past the end becomes the last entry, size - 1.
    const auto code = static_cast<std::size_t>(std::clamp(state.wdtTime, 0, static_cast<int>(times.size()) - 1));
    return std::chrono::duration_cast<Duration>(times[code].time);
}

// A restart of the count that fails (the lock held a while, one failed
// read) is tried again one interval later; so the interval, twice, and one
// round of the checks must fit in the time-out, or the retry comes after
// the board has reset.
void Check_Margin(Duration interval, const kestrun::tools::HealthChecks &checks, Duration timeout)
{
    // The longest that one round of checks can take, not a measured time; the margin must hold in
    // the worst round as well.
    const Duration checksTime = checks.Longest();
    // With a time-out of 10s and checks of up to 4s, an interval of 3s just fits (2 * 3 + 4 = 10),
    // while 5s does not (2 * 5 + 4 = 14).
    if (2 * interval + checksTime <= timeout)
        return;
    const std::string against = "the watchdog's time-out of " + Format_Duration(timeout);
    // Here no interval could fit, however short, so the message points at the command timeout
    // instead of proposing an interval.
    if (checksTime >= timeout)
        throw UsageError("the checks may take " + Format_Duration(checksTime) + " (each command " +
                         Format_Duration(checks.commandTimeout + checks.Grace()) + " with its grace, each unit " +
                         Format_Duration(checks.commandTimeout) + "): more than " + against +
                         " allows; shorten --command-timeout");
    // Solves 2 * interval + checks <= timeout for the interval: 10s and 4s give 3s. Rounding down
    // matters, since a value rounded up would be refused when the user tried it.
    const auto largest = std::chrono::floor<std::chrono::milliseconds>((timeout - checksTime) / 2);
    throw UsageError(
        "interval " + Format_Duration(interval) + " leaves no margin against " + against +
        (checksTime > Duration::zero() ? " with checks that may take " + Format_Duration(checksTime) : std::string()) +
        ": a failed restart of the count could not be tried again in time; the interval may be " +
        Format_Duration(largest) + " at most");
}

Action Keepalive_Action(Duration interval, bool disableOnExit, kestrun::tools::HealthChecks checks)
{
    // Everything is captured by value, because the Parsed that the settings came from is gone by
    // the time this runs.
    return [interval, disableOnExit, checks = std::move(checks)] {
        // A watchdog that is to be switched off on exit is switched off on
        // every signal that would end the program (a dropped remote login's
        // SIGHUP too), not only on the usual stop requests.
        StopSignals stop(disableOnExit ? Ending_Signals() : std::vector<int>{SIGINT, SIGTERM});
        // Whoever may make the maintenance flag switches the checks off,
        // and whoever may touch a check file fakes a healthy system.
        if (const std::string why = checks.Unsafe_Paths(); !why.empty())
            throw Failure(why);
        // Health is given the stop signals too, so that one arriving during a round of checks can
        // end it and come back in the verdict.
        kestrun::tools::Health health(checks, &stop);
        // Declared outside the block below, because it is still needed after the session in that
        // block has been closed.
        int signal = 0;
        {
            BoardSession board;
            // The time-out is read once, at the start. A later change made by another program is
            // not noticed, and the margin is not checked again.
            const Duration timeout = Watchdog_Timeout(board);
            Check_Margin(interval, checks, timeout);
            // The count was last restarted then; the board resets a
            // time-out after it.
            auto restarted = steady_clock::now();
            std::optional<steady_clock::time_point> failingSince;
            for (auto poll = steady_clock::now(); signal == 0;) {
                // A failing check leaves the count alone, so that the board
                // resets once the watchdog's time-out has passed.
                const kestrun::tools::Verdict verdict = health.Check();
                // A signal during the checks ends the loop before the verdict is looked at, so an
                // interrupted round never restarts the count.
                signal = verdict.signal;
                if (signal != 0)
                    break;
                if (verdict.healthy) {
                    try {
                        board.Clear_Watchdog();
                        // Taken after the call returns, and only on success; an exception from
                        // Clear_Watchdog skips it.
                        restarted = steady_clock::now();
                        if (failingSince)
                            std::cerr << PROG << ": the watchdog's count is restarted again" << std::endl;
                        // Ends the run of failures, so that the recovery is announced once and a
                        // later failure starts its own time.
                        failingSince.reset();
                    } catch (const Failure &failure) {
                        const auto now = steady_clock::now();
                        // Only the first failure in a run sets the time, so the message below can
                        // say how long restarting has been failing.
                        if (!failingSince)
                            failingSince = now;
                        // Tried again while a retry can still come before
                        // the board resets; given up only then.
                        if (now + interval >= std::max(restarted, *failingSince) + timeout)
                            throw Failure(
                                std::string(failure.what()) + ", for " +
                                Format_Duration(std::chrono::floor<std::chrono::milliseconds>(now - *failingSince)) +
                                ": no time is left before the watchdog's time-out of " + Format_Duration(timeout));
                        // Goes to stderr and the loop carries on: the next try comes with the next
                        // poll, one interval later, after another round of checks.
                        std::cerr << PROG << ": " << failure.what() << ": trying again in " << Format_Duration(interval)
                                  << std::endl;
                    }
                }
                poll = Next_Poll(poll, interval);
                // Returns 0 when the time has come and the signal's number when one arrived, which
                // ends the loop through its condition.
                signal = stop.Sleep_Until(poll);
            }
            // A clean stop closes the watchdog only when asked to, like a
            // watchdog device's magic close; otherwise it keeps counting and
            // resets the board unless someone else takes over.
            if (disableOnExit)
                board.Set(Item_Named("wdt"), 0);
        }
        // SIGINT and SIGTERM are the ways to stop it; any other signal ends it
        // as that signal would have, once the watchdog is seen to.
        if (signal != SIGINT && signal != SIGTERM)
            throw Stopped{signal};
        // An orderly stop counts as done, so a service manager that sends SIGTERM does not record
        // a failure.
        return EXIT_DONE;
    };
}

// Messages of the polling loops go to stderr, so that stdout holds only data for scripts. The line
// is flushed at once and starts with the program's name.
void Log(const std::string &message) { std::cerr << PROG << ": " << message << std::endl; }

// Makes the loop behind `watch`. It compares each good reading with the one before, prints the
// items that differ, and ends with EXIT_DONE on a stop signal or once count lines are out. Unlike
// Wait_Action it treats a signal as a normal end, since a watch has no other one unless a count is
// given.
Action Watch_Action(std::vector<const Item *> items, Duration interval, std::optional<int> count, bool json)
{
    return [items = std::move(items), interval, count, json] {
        StopSignals stop;
        BoardSession board;
        kestrun::tools::ReadRetries retries(Log);
        // Never the watchdog register: a poller that read it would keep a
        // hung system alive.
        std::optional<Board_State> last;
        int changes = 0;
        for (auto poll = steady_clock::now();;) {
            // A fresh state for each poll: if the read fails part of the way, the values kept in
            // last are not disturbed.
            Board_State now{};
            if (retries.Try([&] { now = board.Read_State(); })) {
                // Without an earlier reading the list is empty, so the first good one only sets
                // the starting point. An item that is already on when the watch begins therefore
                // gives no line.
                for (const Item *item : last ? items : std::vector<const Item *>{}) {
                    const int value = item->get(now);
                    if (value == item->get(*last))
                        continue;
                    // The time of printing on the wall clock, which people compare with other
                    // logs. The polling itself uses the steady clock, so that setting the system
                    // time does not disturb the interval.
                    const std::string time = Format_Timestamp(std::chrono::system_clock::now());
                    if (json)
                        std::cout << nlohmann::ordered_json{{"time", time},
                                                            {"name", item->word},
                                                            {"value", Value_Word(*item, value)}}
                                         .dump()
                                  << std::endl;
                    else
                        std::cout << time << ' ' << item->word << ' ' << Value_Word(*item, value) << std::endl;
                    // The stream remembers a failed write, and without this test the loop would go
                    // on polling with nobody receiving the lines.
                    if (!std::cout)
                        throw Failure("could not write the output");
                    // The increment happens only when a count was given. With a count of 3, the
                    // third line returns at once, even if more items changed in the same reading.
                    if (count && ++changes == *count)
                        return EXIT_DONE;
                }
                // Only a good reading moves the base. If an item goes off, two reads fail and the
                // third succeeds, the change is still reported then, once.
                last = now;
            }
            poll = Next_Poll(poll, interval);
            // Any signal that StopSignals catches ends the watch as done; the action's locals, the
            // session among them, are closed on the way out.
            if (stop.Sleep_Until(poll) != 0)
                return EXIT_DONE;
        }
    };
}

// Makes the loop behind `wait`, which ends in one of three ways: EXIT_DONE when the value has held
// long enough, EXIT_TIMED_OUT at the deadline, or Stopped when a signal came first. Without a
// time-out only the first and the last can end it.
Action Wait_Action(const Item &item, int wanted, Duration hold, std::optional<Duration> timeout, Duration interval)
{
    return [&item, wanted, hold, timeout, interval] {
        StopSignals stop;
        int signal = 0;
        // The pessimistic result is the starting value; only a completed hold changes it, so
        // leaving the loop at the deadline needs no assignment.
        int result = EXIT_TIMED_OUT;
        {
            BoardSession board;
            kestrun::tools::ReadRetries retries(Log);
            const auto start = steady_clock::now();
            // Without a time-out the deadline is the largest time there is, so the comparisons
            // below need no special case for it.
            const auto deadline = timeout ? start + *timeout : steady_clock::time_point::max();
            bool held = false; // at every reading since heldSince
            // Meaningful only while held is true; the value given here just initializes it.
            auto heldSince = start;
            for (auto poll = start;;) {
                // The value is looked at only when read is true, so this 0 is never mistaken for a
                // reading that matches.
                int value = 0;
                const bool read = retries.Try([&] { value = board.Read(item); });
                // Taken after the read, so that a slow read counts towards the hold and the
                // deadline, and the hold starts no earlier than the reading that proves it.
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
                // With a hold of 0 the first matching reading is enough, as now - heldSince is
                // then 0. Standing before the deadline test, it lets a condition met in the same
                // round win over the time-out.
                if (held && now - heldSince >= hold) {
                    result = EXIT_DONE;
                    break;
                }
                // Tested after the read, so even a time-out of 0 gets one reading: the wait then
                // answers whether the item has the value now.
                if (now >= deadline)
                    break;
                // Wake at the next poll, at the end of the hold, or at the
                // deadline, whichever comes first.
                if (now >= poll)
                    poll = Next_Poll(poll, interval);
                // With polls every 100ms and a hold that ends 30ms from now, the sleep lasts 30ms,
                // and poll keeps its own time for the round after. An early wake for the hold thus
                // does not shift the polling.
                auto wake = std::min(poll, deadline);
                if (held)
                    wake = std::min(wake, heldSince + hold);
                signal = stop.Sleep_Until(wake);
                if (signal != 0)
                    break;
            }
        }
        // Stopped before the condition came: the caller must not go on as if
        // it had (a service would otherwise power the board off).
        if (signal != 0)
            throw Stopped{signal};
        // Reached only without a signal, after the session's block has closed the board.
        return result;
    };
}

// ---- Command line ---------------------------------------------------------

struct Parsed {
    // Positional words and option values, kept as given and checked after
    // the whole command line has been parsed.
    std::string line, level, mode, value, interval, count, hold, timeout, condition;
    // Filled by whichever command was given. The words keep the order of the command line, which
    // get and set preserve in their output and writes.
    std::vector<std::string> words; // the items of get and watch, the assignments of set
    // wdt keepalive's health checks
    std::vector<std::string> checkCommands, checkFiles, checkUnits;
    // Left empty when not given; Keepalive_Plan then falls back to the defaults that HealthChecks
    // holds.
    std::string commandTimeout, maxAge, maintenance;
    // power run
    std::string minUptime, hooks, hookTimeout, inhibitorWait, maxOnBattery, stateFile, shutdownTime;
    // Flags are false until given, and the same field serves each command that has an option of
    // that name, since only one command runs per command line.
    bool json = false;
    bool disableOnExit = false;
    bool watchdog = false;
    bool all = false;
};

// One command of the tool. Its help, its line in the command summary and its
// action all come from here.
struct Command {
    // The words to type, separated by single blanks. Everything before the last blank must be the
    // path of an earlier table entry, which becomes the parent.
    const char *path;        // "wdt keepalive"
    // Text for the help only, it does not make the parser accept anything. It must not be null, as
    // its first character is tested; an empty string means no arguments.
    const char *arguments;   // what follows the options in its usage, e.g. "N high|low"
    std::string description; // one sentence: its help, and its line in the summary
    std::string details;     // more of its help, may be empty
    // May be null for a command without options of its own. It binds options to the Parsed by
    // reference, so that object has to live until parsing is over.
    std::function<void(CLI::App &, Parsed &)> options;
    // Null marks a group such as wdt, which only holds other commands: its help lists them, and
    // giving it alone is a usage error.
    std::function<Action(const Parsed &)> plan; // checks the arguments, then says what to do
};

// How else a watchdog time-out may be written, with two of the table's own.
std::string Describe_Watchdog_Timeout()
{
    // Picks the word of the last time but one and the label of the last, to show both ways of
    // writing. The table must therefore hold at least two times.
    const auto &times = kestrun::board::WATCHDOG_TIMES;
    return "A unit may be given: " + std::string(times[times.size() - 2].word) + ", \"" +
           std::string(times.back().label) +
           "\". The board resets that long after the\n"
           "last access to the watchdog while it is enabled. Whether it is enabled stays\n"
           "as it is.";
}

std::string Describe_Times(const char *delay)
{
    // The delay must be an item that has a time belonging to it, since the result of Time_Of is
    // used without a test. The list of times comes from the table and so follows it.
    return "TIME is one of " + Joined(*Time_Of(Item_Named(delay))->times) +
           ",\n"
           "or the same time written another way (60s, \"1 min\"). Setting the time\n"
           "leaves the delay enabled or disabled as it is.";
}

// Item words as indented lines of help, wrapped at the help's width.
std::string Word_Lines(const std::vector<const Item *> &items)
{
    std::string text, line;
    for (const Item *item : items) {
        // Counts the indent of 2, the line so far, a blank and the next word. With 70 letters on
        // the line and a word of 7 that is 80, more than 79, so the word starts a new line. The
        // first word of a line is taken whatever its length.
        if (!line.empty() && 2 + line.size() + 1 + item->word.size() > 79) {
            text += "  " + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(item->word);
    }
    // The last line has not been written by the loop, which only writes a line when the next word
    // does not fit.
    return text + "  " + line + "\n";
}

// "gpo1 high or low" rows: the items and the words they take.
std::string Item_Table(const std::vector<const Item *> &items)
{
    // Pairs of an item's word and the values it accepts, both taken from the item itself, so that
    // a new table entry appears in the help without a change here.
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Item *item : items)
        rows.emplace_back(item->word, Expected_Words(*item));
    return Two_Columns(rows);
}

std::vector<const Item *> Items_Where(const std::function<bool(const Item &)> &wanted)
{
    // Collects addresses of entries in ITEMS, in table order. That makes pointers from different
    // calls comparable: the same item gives the same address, which the searches in Named_Items
    // and Line_Item rely on.
    std::vector<const Item *> items;
    for (const Item &item : ITEMS)
        if (wanted(item))
            items.push_back(&item);
    return items;
}

std::vector<const Item *> Settable_Items()
{
    // Used for the help of `set`. What the command really accepts is decided in Set_Items by
    // group, so the two must be kept in agreement.
    return Items_Where([](const Item &item) { return item.Settable(); });
}

// What a poller may read: everything but the watchdog, whose register
// restarts the count when read.
std::vector<const Item *> Pollable_Items()
{
    return Items_Where([](const Item &item) { return item.group != Group::Watchdog; });
}

std::string Words_Of(const std::vector<const Item *> &items, const char *separator)
{
    // The separator goes before each word but the first, so a list of one has none and an empty
    // list gives an empty string: gpi1 and gpi2 with ", " give "gpi1, gpi2".
    std::string list;
    for (const Item *item : items)
        list += (list.empty() ? "" : separator) + std::string(item->word);
    return list;
}

// `status --json` as it looks on a board just powered on.
std::string Status_Example(const std::vector<const Item *> &items)
{
    // Takes the first and the last item, so the list must not be empty. The value 0 is put into
    // words for both, which keeps the example right when the table changes.
    const Item &first = *items.front();
    const Item &last = *items.back();
    return "{\"" + std::string(first.word) + "\":\"" + Value_Word(first, 0) + "\",...,\"" + std::string(last.word) +
           "\":\"" + Value_Word(last, 0) + "\"}";
}

Action Delay_Action(const char *delay, const std::string &value)
{
    // The joined message is a temporary that lives until the end of this statement, long enough
    // for the call; storing its c_str() for later would leave a dangling pointer.
    Require(value, (std::string(delay) + ": expected enable, disable or a time").c_str());
    const Item &named = Item_Named(delay);
    // Parse_Delay is given both the delay and the item that holds its time, and returns the one to
    // write along with the value. A single write results, so enabling a delay and setting its time
    // take two commands.
    const auto [item, argument] = Parse_Delay(named, *Time_Of(named), value);
    return Write_Action(*item, argument);
}

Duration Interval(const std::string &text, Duration fallback)
{
    // The fallback is returned as it is, without the test for zero below; callers must pass one
    // longer than 0.
    if (text.empty())
        return fallback;
    const Duration interval = Parse_Duration(text, "interval");
    // An interval of 0 would make the loops poll without a pause, so it is refused while planning,
    // before any loop starts.
    if (interval <= Duration::zero())
        throw UsageError("invalid interval '" + text + "': must be longer than 0");
    return interval;
}

void Json_Flag(CLI::App &app, Parsed &p, const std::string &example)
{
    // Binds to the json field of the one Parsed. The example is passed in, because the keys differ
    // from command to command.
    app.add_flag("-j,--json", p.json, "print a JSON object, e.g. " + example);
}

// An output or input line by its number or by its word: `gpi 2`, `gpi gpi2`.
const Item &Line_Item(const std::string &text, Group group)
{
    // The kind is tested along with the group, so that only numbered lines take part and other
    // items of the same group cannot be reached through gpo or gpi.
    const std::vector<const Item *> lines =
        Items_Where([group](const Item &item) { return item.group == group && item.kind == Kind::Level; });
    // Words are tried first. A null from Find_Item equals none of the entries, so an unknown text
    // such as "2" falls through to the number below.
    for (const Item *item : lines)
        if (Find_Item(text) == item)
            return *item;
    const bool output = group == Group::Output;
    try {
        // Throws InvalidValue for a text that is no line number. The handler adds the range of
        // words to that message, since either way of naming a line would have done.
        const int line = Parse_Line(text, output ? "output" : "input");
        return output ? Gpo(line) : Gpi(line);
    } catch (const InvalidValue &error) {
        throw InvalidValue(std::string(error.what()) + " (or " + std::string(lines.front()->word) + " to " +
                           std::string(lines.back()->word) + ")");
    }
}

// The items named for get or watch, each once, from `allowed`.
std::vector<const Item *> Named_Items(const std::vector<std::string> &words, const std::string &command,
                                      const std::vector<const Item *> &allowed)
{
    std::vector<const Item *> items;
    for (const std::string &word : words) {
        // The lookup covers the whole table, not just the allowed items, so that a known but
        // unwanted item can be told from a misspelt one.
        const Item *item = Find_Item(word);
        // Comes before the general test, to give the reason and not just "unknown item". For get
        // the watchdog's items are in `allowed`, so this does not apply there.
        if (item != nullptr && item->group == Group::Watchdog &&
            std::find(allowed.begin(), allowed.end(), item) == allowed.end())
            throw UsageError(command + ": not " + std::string(item->word) +
                             ": every read of the watchdog register restarts the watchdog's count");
        if (item == nullptr || std::find(allowed.begin(), allowed.end(), item) == allowed.end())
            throw UsageError(command + ": unknown item '" + word + "': expected " + Words_Of(allowed, ", "));
        // Compares items and not texts, so two spellings that lead to the same item are caught as
        // well. Print_Items relies on this, as a repeated key would merge in the JSON object but
        // not in the text.
        if (std::find(items.begin(), items.end(), item) != items.end())
            throw UsageError(command + ": " + std::string(item->word) + " is given twice");
        // Appended in the order given; Watch sorts the list afterwards, while get prints it as it
        // stands.
        items.push_back(item);
    }
    return items;
}

Action Set_Output(const Parsed &p)
{
    // The output is required and resolved before the level is looked at, so `gpo` alone asks for
    // the number first and `gpo 9` complains about the number even without a level.
    Require(p.line, "gpo: expected an output number (1-4) and a level");
    const Item &output = Line_Item(p.line, Group::Output);
    Require(p.level, "gpo: expected a level: high or low");
    // The level is parsed against the output itself, so it accepts just the words that item takes.
    return Write_Action(output, Parse_Value(output, p.level));
}

Action Set_Items(const Parsed &p)
{
    if (p.words.empty())
        throw UsageError("set: expected ITEM=VALUE, e.g. gpo1=high");
    std::vector<Assignment> assignments;
    for (const std::string &word : p.words) {
        // Inputs are left out of the accepted groups, since they cannot be written. An invalid
        // word throws here, while nothing has been written yet.
        const Assignment assignment = Parse_Assignment(word, {Group::Output, Group::Setting, Group::Watchdog});
        // Refuses gpo1=high gpo1=low instead of letting the last one win. The search is over the
        // assignments already accepted, so the second one is reported.
        for (const Assignment &earlier : assignments)
            if (earlier.item == assignment.item)
                throw UsageError("set: " + std::string(assignment.item->word) + " is given twice");
        assignments.push_back(assignment);
    }
    // Only now is an action made, once the whole list has passed; this is what keeps a typing
    // mistake in the last word from leaving the first ones written.
    return Write_All_Action(std::move(assignments));
}

Action Wait_For(const Parsed &p)
{
    Require(p.condition, "wait: expected ITEM=VALUE, e.g. ignition=off");
    // Splits at the first equals sign: in "ignition=off" it is at 8, and the first 8 letters are
    // the item's word.
    const auto equals = p.condition.find('=');
    if (equals == std::string::npos)
        throw UsageError("invalid condition '" + p.condition + "': expected ITEM=VALUE, e.g. ignition=off");
    // Checked ahead of Parse_Assignment, whose groups leave the watchdog out too, so that the user
    // is told why. An unknown item gives null and is left for Parse_Assignment to report.
    if (const Item *item = Find_Item(p.condition.substr(0, equals)); item && item->group == Group::Watchdog)
        throw UsageError("wait: not " + std::string(item->word) +
                         ": every read of the watchdog register restarts the watchdog's count");
    const auto [item, wanted] = Parse_Assignment(p.condition, {Group::Output, Group::Input, Group::Setting});
    const Duration hold = p.hold.empty() ? Duration::zero() : Parse_Duration(p.hold, "hold time");
    // Stays unset without --timeout, which Wait_Action takes as waiting for as long as needed.
    std::optional<Duration> timeout;
    if (!p.timeout.empty())
        timeout = Parse_Duration(p.timeout, "time-out");
    return Wait_Action(*item, wanted, hold, timeout, Interval(p.interval, std::chrono::milliseconds(100)));
}

Action Watch(const Parsed &p)
{
    // --all together with items is refused, as one of the two would have to be ignored.
    if (p.all && !p.words.empty())
        throw UsageError("watch: expected items or --all, not both");
    // Naming an item of the watchdog fails in Named_Items, because Pollable_Items leaves that
    // group out. The same list serves --all, so neither way leads a poller to the watchdog.
    std::vector<const Item *> items = p.all             ? Pollable_Items()
                                      : p.words.empty() ? Items_In(Group::Input)
                                                        : Named_Items(p.words, "watch", Pollable_Items());
    // The changes of one reading come in the table's order, however the
    // items were named: ITEMS is one array.
    std::sort(items.begin(), items.end());
    const Duration interval = Interval(p.interval, std::chrono::milliseconds(100));
    // Unset means no limit. It is kept apart from a number, so that no special value has to stand
    // for "endless".
    std::optional<int> count;
    if (!p.count.empty())
        count = Parse_Count(p.count, "count");
    return Watch_Action(std::move(items), interval, count, p.json);
}

// Written without a capital or a full stop, so that the help texts can set it in the middle of a
// sentence.
const char *const WATCHDOG_READ_NOTE = "every read of the watchdog register restarts the watchdog's count";

// A paragraph of help, wrapped at the help's width, for text that is made
// from the table and so cannot be wrapped by hand.
std::string Paragraph(const std::string &text)
{
    // Reading word by word drops all blanks and line breaks of the source text, so pieces may be
    // joined freely, but a wanted line break must be added outside this call.
    std::istringstream words(text);
    std::string out, line, word;
    while (words >> word) {
        // The same limit as in Word_Lines without the indent: a line of 73 letters, a blank and a
        // word of 5 make 79 and still fit, while a word of 6 moves to the next line.
        if (!line.empty() && line.size() + 1 + word.size() > 79) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // Adds the unfinished last line and its line break, so paragraphs can be put one after the
    // other.
    return out + line + "\n";
}

std::string Status_Details()
{
    // The item list comes from Status_Items(false), the same call that a plain status prints from,
    // so the order promised here is the real one.
    return "One reading of the board, one ITEM VALUE line per item, in this order:\n" +
           Word_Lines(Status_Items(false)) +
           Paragraph("--watchdog adds " + Words_Of(Items_In(Group::Watchdog), " and ") +
                     " at the end. Only then is the watchdog register read, and " + WATCHDOG_READ_NOTE +
                     ": a program that polls the status must leave it out.") +
           Paragraph("A last line, after an empty one, says how the board was reached: \"Access: kernel driver "
                     "(/dev/kestrun-board)\", \"Access: port I/O\" or \"Access: simulated board (PATH)\". "
                     "--json leaves it out.");
}

std::string Get_Details()
{
    // Lists the items with the watchdog's among them, matching the list against which the plan of
    // `get` checks its words.
    return Paragraph("One reading of the board for all the ITEMs, one ITEM VALUE line each in the order given, or "
                     "one JSON object with --json. " +
                     Words_Of(Items_In(Group::Watchdog), " and ") + " read the watchdog register, and " +
                     WATCHDOG_READ_NOTE + ".") +
           "\nItems:\n" + Item_Table(Status_Items(true));
}

std::string Set_Details()
{
    // The promises made here rest on two places: Set_Items parses the whole list before it makes
    // an action, and Write_All_Action writes in order and does not undo anything.
    return Paragraph("Every ITEM=VALUE is checked before the first is written; they are written in the order given, "
                     "and when one fails, those before it stay written. A two-state item also takes on/off, "
                     "high/low and 1/0, an enable item also enable/disable; a time may be written any way that "
                     "gives its length (60s for 1min). Words are matched without regard to case. Writing " +
                     Words_Of(Items_In(Group::Watchdog), " or ") + " restarts the watchdog's count.") +
           "\nItems:\n" + Item_Table(Settable_Items()) +
           "\nExample: kestrun-io set gpo1=high led=3.5g power-off-delay-time=5min";
}

std::string Watch_Details()
{
    // The key order shown is that of the object built in Watch_Action, and the last lines describe
    // its handling of signals; a change there has to be made here too.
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

std::string Wait_Details()
{
    // The first literal is made a std::string, because two plain literals or character pointers
    // cannot be joined with +.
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

std::string Keepalive_Details()
{
    // The hand-wrapped lines are kept as they are, while the part about the checks goes through
    // Paragraph. The rule about the interval is the one that Check_Margin enforces.
    return "It runs until SIGINT or SIGTERM. The watchdog is not enabled by this command\n"
           "(use 'kestrun-io wdt enable'). When stopped it leaves the watchdog as it is,\n"
           "so that the board resets when nothing else keeps it alive; --disable-on-exit\n"
           "switches the watchdog off instead, on SIGHUP, SIGQUIT, SIGUSR1 and every other\n"
           "signal that would end it too. SIGKILL, a crash or a power loss leave it on.\n"
           "Twice the interval, plus the longest the checks may take, must fit in the\n"
           "watchdog's time-out; a restart of the count that fails is tried again while\n"
           "a retry can come before the time-out.\n"
           "\n" +
           Paragraph("With health checks the count is restarted only while every check passes: each "
                     "--check-command (an absolute path and its arguments, split at blanks, run without "
                     "a shell) exits with 0 within --command-timeout, each --check-file was modified "
                     "within --max-age, each --check-unit is active. A check that fails, or passes "
                     "again, is said on stderr; while one fails the board resets after the watchdog's "
                     "time-out. While the --maintenance-flag file exists the count is restarted "
                     "without the checks.") +
           "\nThe checks run once every interval. The flag and the check files must lie in\n"
           "folders only root or this user can write.";
}

std::string Power_Details()
{
    // Describes what kestrun::power::Run does with the options that Power_Plan collects; nothing
    // of that sequence is carried out in the tool's own actions.
    return Paragraph("Once the ignition has been off at every reading for the hold time (and the system "
                     "up for --min-uptime), it announces the power-off in the state file, runs the "
                     "executables of the hooks directory in name order (each killed after "
                     "--hook-timeout), waits while logind's shutdown inhibitors are held (at most "
                     "--inhibitor-wait, and no longer than --max-on-battery after the ignition went "
                     "off), then asks logind to power off. The ignition on again before that cancels "
                     "it. The hooks directory and every hook must belong to root and be writable by "
                     "nobody else.") +
           "\nIt runs until SIGINT or SIGTERM (exit status 0) or until the power-off is\n"
           "asked for; a refused power-off or an unreachable board is exit status 1.";
}

Duration Option_Duration(const std::string &text, Duration fallback, const char *what)
{
    // Callers pass the field's present value as the fallback, so an option that was not given
    // leaves the default in place. Unlike Interval, it makes no test of its own for zero.
    return text.empty() ? fallback : Parse_Duration(text, what);
}

Action Keepalive_Plan(const Parsed &p)
{
    // An empty value is no check: what a unit's unset variable gives.
    const auto given = [](const std::vector<std::string> &values) {
        // Copies the values that are not empty, in their order. Without_Empty_Checks has already
        // removed the `--check-file=` form; this also catches an empty value given as a word of
        // its own.
        std::vector<std::string> kept;
        std::copy_if(values.begin(), values.end(), std::back_inserter(kept),
                     [](const std::string &value) { return !value.empty(); });
        return kept;
    };
    kestrun::tools::HealthChecks checks;
    checks.commands = given(p.checkCommands);
    // A command of blanks only splits into no words and is refused as well. The path has to be
    // absolute because the command is run without a shell.
    for (const std::string &command : checks.commands)
        if (const auto words = kestrun::tools::Split_Command(command); words.empty() || words[0][0] != '/')
            throw UsageError("--check-command: not an absolute path: '" + command + "'");
    checks.files = given(p.checkFiles);
    checks.units = given(p.checkUnits);
    checks.maintenance = p.maintenance;
    // The default comes from the HealthChecks object itself, so that it is set in one place only;
    // the help text repeats it in words.
    checks.commandTimeout = Option_Duration(p.commandTimeout, checks.commandTimeout, "command timeout");
    checks.maxAge = Option_Duration(p.maxAge, checks.maxAge, "maximum age");
    // The margin against the watchdog's time-out cannot be judged yet, as that needs the board.
    // Check_Margin does it when the action starts.
    return Keepalive_Action(Interval(p.interval, std::chrono::seconds(1)), p.disableOnExit, std::move(checks));
}

Action Power_Plan(const Parsed &p)
{
    kestrun::power::Options options;
    // A reference into options, so the assignments below reach the copy that the returned action
    // captures. A plain copy here would lose them.
    kestrun::power::Settings &s = options.timeline;
    s.hold = Option_Duration(p.hold, s.hold, "hold time");
    s.minUptime = Option_Duration(p.minUptime, s.minUptime, "minimum uptime");
    s.inhibitorWait = Option_Duration(p.inhibitorWait, s.inhibitorWait, "inhibitor wait");
    s.maxOnBattery = Option_Duration(p.maxOnBattery, s.maxOnBattery, "maximum time on battery");
    options.hookTimeout = Option_Duration(p.hookTimeout, options.hookTimeout, "hook timeout");
    options.shutdownTime = Option_Duration(p.shutdownTime, options.shutdownTime, "shutdown time");
    options.interval = Interval(p.interval, options.interval);
    if (!p.hooks.empty())
        options.hooks = p.hooks;
    if (!p.stateFile.empty())
        options.stateFile = p.stateFile;
    // Captures the options by value; the run uses no field of Parsed.
    return [options] { return kestrun::power::Run(options); };
}

const std::vector<Command> &Commands()
{
    // Built once, at the first call, and never changed afterwards, so the addresses that
    // Plan_Command_Line keeps stay valid. Order matters twice: a group must stand before its own
    // commands, and the summaries list them as they stand here.
    static const std::vector<Command> commands = {
        {"gpo", "N high|low", "Set a general-purpose output.",
         "N is the output, 1 to 4 (or gpo1 to gpo4). The level is high or low (also\n"
         "on/off, 1/0).",
         [](CLI::App &app, Parsed &p) {
             // A name without dashes makes a positional argument. N and LEVEL are filled in the
             // order in which they are added.
             app.add_option("N", p.line);
             app.add_option("LEVEL", p.level);
         },
         Set_Output},
        {"gpi", "N", "Print a general-purpose input: high or low.", "N is the input, 1 to 4 (or gpi1 to gpi4).",
         [](CLI::App &app, Parsed &p) {
             app.add_option("N", p.line);
             Json_Flag(app, p, "{\"gpi1\":\"high\"}");
         },
         [](const Parsed &p) {
             // The parser accepts the command without its argument, so that the plan can refuse it
             // with a message that says what was expected.
             Require(p.line, "gpi: expected an input number (1-4)");
             return Read_Action(Line_Item(p.line, Group::Input), p.json);
         }},
        {"ignition", "", "Print the ignition sense: on or off.", "",
         [](CLI::App &app, Parsed &p) { Json_Flag(app, p, "{\"ignition\":\"on\"}"); },
         [](const Parsed &p) { return Read_Action(Ignition(), p.json); }},
        {"led", "wireless|3.5g", "Select the LED mode.",
         "The mode is wireless (\"LED for Wireless\") or 3.5g\n(\"LED for 3.5G and Wireless\").",
         [](CLI::App &app, Parsed &p) { app.add_option("MODE", p.mode); },
         [](const Parsed &p) {
             Require(p.mode, "led: expected a mode: wireless or 3.5g");
             return Write_Action(Item_Named("led"), Parse_Value(Item_Named("led"), p.mode));
         }},
        {"wdt", "ACTION [ARGS]", "Drive the hardware watchdog.",
         "Every access to the watchdog restarts its count, enable, disable and\n"
         "timeout included.",
         nullptr, nullptr},
        {"wdt enable", "", "Switch the watchdog on.", "", nullptr,
         [](const Parsed &) { return Write_Action(Item_Named("wdt"), 1); }},
        {"wdt disable", "", "Switch the watchdog off.", "", nullptr,
         [](const Parsed &) { return Write_Action(Item_Named("wdt"), 0); }},
        {"wdt timeout", "SECONDS", "Set the watchdog time-out: " + Watchdog_Timeouts() + " seconds.",
         Describe_Watchdog_Timeout(), [](CLI::App &app, Parsed &p) { app.add_option("SECONDS", p.value); },
         [](const Parsed &p) {
             // As in Delay_Action, the temporary message lives until the call has returned.
             Require(p.value, ("wdt timeout: expected the time-out in seconds: " + Watchdog_Timeouts()).c_str());
             return Write_Action(Item_Named("wdt-timeout"), Parse_Value(Item_Named("wdt-timeout"), p.value));
         }},
        {"wdt clear", "", "Restart the watchdog's count.", "", nullptr,
         [](const Parsed &) {
             return Action([] {
                 // Opened when the action runs and closed on return. This command needs no item,
                 // so it has its own action instead of using Write_Action.
                 BoardSession board;
                 board.Clear_Watchdog();
                 return EXIT_DONE;
             });
         }},
        {"wdt keepalive", "", "Keep the board from being reset: restart the watchdog's count every interval.",
         Keepalive_Details(),
         [](CLI::App &app, Parsed &p) {
             // The defaults in these texts are only words. The ones in force are in Keepalive_Plan
             // and HealthChecks, and a change there must be repeated here.
             app.add_option("-i,--interval", p.interval, "restart the count every D (default 1s)")->option_text("<D>");
             app.add_flag("--disable-on-exit", p.disableOnExit, "switch the watchdog off when stopped");
             // An option bound to a vector would otherwise take all the words that follow it. With
             // extra arguments off it takes one each time, and several checks are given by
             // repeating the option.
             app.add_option("--check-command", p.checkCommands, "a program that must exit with 0 (repeatable)")
                 ->option_text("<CMD>")
                 ->allow_extra_args(false);
             app.add_option("--command-timeout", p.commandTimeout, "each command's time limit (default 5s)")
                 ->option_text("<D>");
             app.add_option("--check-file", p.checkFiles, "a file that must have been modified lately (repeatable)")
                 ->option_text("<PATH>")
                 ->allow_extra_args(false);
             app.add_option("--max-age", p.maxAge, "how lately (default 1min)")->option_text("<D>");
             app.add_option("--check-unit", p.checkUnits, "a systemd unit that must be active (repeatable)")
                 ->option_text("<UNIT>")
                 ->allow_extra_args(false);
             app.add_option("--maintenance-flag", p.maintenance, "while this file exists, skip the checks")
                 ->option_text("<PATH>");
         },
         Keepalive_Plan},
        {"wwan", "on|off", "Switch the power of the 3.5G (WWAN) module.", "",
         [](CLI::App &app, Parsed &p) { app.add_option("STATE", p.value); },
         [](const Parsed &p) {
             Require(p.value, "wwan: expected on or off");
             return Write_Action(Item_Named("wwan"), Parse_Value(Item_Named("wwan"), p.value));
         }},
        {"wlan", "on|off", "Switch the power of the WLAN module.", "",
         [](CLI::App &app, Parsed &p) { app.add_option("STATE", p.value); },
         [](const Parsed &p) {
             Require(p.value, "wlan: expected on or off");
             return Write_Action(Item_Named("wlan"), Parse_Value(Item_Named("wlan"), p.value));
         }},
        {"power-on-delay", "enable|disable|TIME", "Enable or disable the power-on delay, or set its time.",
         Describe_Times("power-on-delay"), [](CLI::App &app, Parsed &p) { app.add_option("VALUE", p.value); },
         [](const Parsed &p) { return Delay_Action("power-on-delay", p.value); }},
        {"power-off-delay", "enable|disable|TIME", "Enable or disable the power-off delay, or set its time.",
         Describe_Times("power-off-delay"), [](CLI::App &app, Parsed &p) { app.add_option("VALUE", p.value); },
         [](const Parsed &p) { return Delay_Action("power-off-delay", p.value); }},
        {"set", "ITEM=VALUE...", "Set outputs and settings, each as ITEM=VALUE.", Set_Details(),
         [](CLI::App &app, Parsed &p) { app.add_option("ITEM=VALUE", p.words); }, Set_Items},
        {"get", "ITEM...", "Print items as read from the board.", Get_Details(),
         [](CLI::App &app, Parsed &p) {
             // Bound to a vector, so one positional takes all the remaining words, in their order.
             app.add_option("ITEM", p.words);
             Json_Flag(app, p, "{\"gpo1\":\"high\",\"ignition\":\"on\"}");
         },
         [](const Parsed &p) {
             if (p.words.empty())
                 throw UsageError("get: expected one or more items, e.g. gpo1 ignition");
             // The allowed list holds the watchdog's items too: a single get may read them, since
             // the user named them, while the polling commands may not.
             return Show_Action(Named_Items(p.words, "get", Status_Items(true)), p.json);
         }},
        {"status", "", "Print every output, input and setting as read from the board.", Status_Details(),
         [](CLI::App &app, Parsed &p) {
             // The example is built from the same items that the command prints without
             // --watchdog.
             app.add_flag("-j,--json", p.json, "print JSON: " + Status_Example(Status_Items(false)));
             app.add_flag("--watchdog", p.watchdog,
                          "add " + Words_Of(Items_In(Group::Watchdog), " and ") + " (restarts the watchdog's count)");
         },
         [](const Parsed &p) { return Show_Action(Status_Items(p.watchdog), p.json, true); }},
        {"watch", "[ITEM...]", "Print a line for every change of the inputs, or of the items given.", Watch_Details(),
         [](CLI::App &app, Parsed &p) {
             // May stay empty: Watch then follows the inputs, which is why this command has no
             // test for missing items.
             app.add_option("ITEM", p.words);
             app.add_flag("-a,--all", p.all, "follow every output, input and setting");
             app.add_option("-i,--interval", p.interval, "read the board every D (default 100ms)")->option_text("<D>");
             app.add_option("-c,--count", p.count, "exit after N changes")->option_text("<N>");
             app.add_flag("-j,--json", p.json, "print JSON lines: {\"time\":...,\"name\":...,\"value\":...}");
         },
         Watch},
        {"power", "ACTION [ARGS]", "Power the board off when the ignition has been off for a while.", "", nullptr,
         nullptr},
        {"power run", "", "Watch the ignition and power the board off after the hold, hooks and inhibitors.",
         Power_Details(),
         [](CLI::App &app, Parsed &p) {
             // As with keepalive, the defaults named here are text. Power_Plan leaves the values
             // of kestrun::power::Options alone when an option is empty, so both places must
             // agree.
             app.add_option("--hold", p.hold, "the ignition must be off for D (default 5min)")->option_text("<D>");
             app.add_option("--min-uptime", p.minUptime, "no power-off sooner after the boot (default 2min)")
                 ->option_text("<D>");
             app.add_option("--hooks", p.hooks, "the hooks' directory (default /etc/kestrun-io/power-off.d)")
                 ->option_text("<DIR>");
             app.add_option("--hook-timeout", p.hookTimeout, "each hook's time limit (default 30s)")
                 ->option_text("<D>");
             app.add_option("--inhibitor-wait", p.inhibitorWait,
                            "wait for shutdown inhibitors at most D (default 5min)")
                 ->option_text("<D>");
             app.add_option("--max-on-battery", p.maxOnBattery,
                            "after D with the ignition off, inhibitors no longer hold it (default 30min)")
                 ->option_text("<D>");
             app.add_option("--shutdown-time", p.shutdownTime, "what the shutdown itself takes (default 1min)")
                 ->option_text("<D>");
             app.add_option("--state-file", p.stateFile, "where to announce it (default /run/kestrun-io-power/state)")
                 ->option_text("<PATH>");
             app.add_option("-i,--interval", p.interval, "read the ignition every D (default 1s)")->option_text("<D>");
         },
         Power_Plan},
        {"wait", "ITEM=VALUE", "Wait until an item has a value, for a while if asked.", Wait_Details(),
         [](CLI::App &app, Parsed &p) {
             // Kept as one word, ITEM=VALUE, and split in Wait_For.
             app.add_option("CONDITION", p.condition);
             app.add_option("--hold", p.hold, "the value must hold for D (default 0)")->option_text("<D>");
             app.add_option("-t,--timeout", p.timeout, "give up after D with exit status 3 (default never)")
                 ->option_text("<D>");
             app.add_option("-i,--interval", p.interval, "read the item every D (default 100ms)")->option_text("<D>");
         },
         Wait_For},
    };
    return commands;
}

// Serves twice, as the parser's description and as the opening of the tool's own help.
const char *const TOOL_DESCRIPTION =
    "Control the board's I/O: general-purpose outputs and inputs, the LED mode, the ignition sense, the watchdog, "
    "the wireless module power and the power delays.";

// A raw string, so its line breaks appear in the help just as they stand and it has to be wrapped
// by hand.
const char *const TOOL_NOTES = R"(Durations D are written as systemd writes them: 500ms, 1.5s, 5min, 1h,
1min 30s (a bare number is seconds); the control panel's labels, such as
"10 sec" or "1 hour", are read as well.
Run 'kestrun-io COMMAND --help' for the options of a command.)";

// Text for people and scripts; the statuses themselves are the EXIT_ constants that the actions
// and Run return, and the two must match.
const char *const TOOL_FOOTER = R"(Exit status:
  0  done
  1  the board could not be reached, or a read or write failed
  2  usage error; nothing was written to the board
  3  wait timed out)";

void Add_Common(CLI::App &app)
{
    // Called for the tool and for each command, so that --help and --version work at any level.
    // Synopsis leaves both out, as they would repeat in each line of the summary.
    app.set_help_flag("-h,--help", "display this help and exit");
    app.set_version_flag("-v,--version", std::string(PROG) + " (Kestrun_IO) " KESTRUN_VERSION,
                         "display the version and exit");
}

// For "wdt keepalive" the last blank is at 3, so the result starts at 4: "keepalive". Without a
// blank rfind gives npos, and npos + 1 wraps to 0, which returns the whole path.
std::string Last_Word(const std::string &path) { return path.substr(path.rfind(' ') + 1); }

// "wdt keepalive [--interval <D>] [--disable-on-exit]": the command as the
// summary shows it, from its options as they are.
std::string Synopsis(const Command &command, const CLI::App &app, std::size_t skip)
{
    // The skip removes the parent's words: 4 for the actions of wdt, so "wdt keepalive" shows as
    // "keepalive", and 0 in the tool's own summary.
    std::string synopsis = std::string(command.path).substr(skip);
    if (*command.arguments != '\0')
        synopsis += std::string(" ") + command.arguments;
    for (const CLI::Option *option : app.get_options()) {
        // Positional words are already covered by the command's arguments text, so only real
        // options are added here.
        if (!option->nonpositional() || option->check_lname("help") || option->check_lname("version"))
            continue;
        // Takes the first long name, so an option of any command must have one; a short name alone
        // would leave this list empty.
        synopsis += " [--" + option->get_lnames().front();
        if (!option->get_option_text().empty())
            synopsis += " " + option->get_option_text();
        synopsis += "]";
    }
    return synopsis;
}

// The commands below `parent` ("" for the tool), one per line.
std::string Summary(const std::vector<std::pair<const Command *, CLI::App *>> &built, const std::string &parent)
{
    // The blank at the end keeps a parent from matching itself or a longer word that starts alike.
    // For the tool the prefix is empty, which lets in the groups and their actions as well.
    const std::string prefix = parent.empty() ? "" : parent + " ";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto &[command, app] : built) {
        const std::string path = command->path;
        if (path.starts_with(prefix) && path != parent)
            rows.emplace_back(Synopsis(*command, *app, prefix.size()), command->description);
    }
    return Two_Columns(rows);
}

// The command line without empty health checks (`--check-file=`, what a
// unit's empty variable gives): an empty check is no check, and the argument
// parser would take the next word for its value.
std::vector<const char *> Without_Empty_Checks(int argc, const char *const *argv)
{
    static constexpr std::array<std::string_view, 4> EMPTY_CHECKS{
        "--check-command=", "--check-file=", "--check-unit=", "--maintenance-flag="};
    std::vector<const char *> words;
    bool optionsEnded = false;
    for (int i = 0; i < argc; ++i) {
        // Compared as a whole, so only an option with nothing after its equals sign is dropped:
        // `--check-file=` goes, `--check-file=/run/x` stays.
        const std::string_view word = argv[i];
        // Set by the "--" itself and kept from then on, so that word and all that follow it are
        // passed through unchanged.
        optionsEnded = optionsEnded || word == "--";
        if (optionsEnded || std::find(EMPTY_CHECKS.begin(), EMPTY_CHECKS.end(), word) == EMPTY_CHECKS.end())
            words.push_back(argv[i]);
    }
    // The pointers are those of argv; no text is copied, so argv must live as long as the result
    // is used.
    return words;
}

} // namespace

// Gives back either an exit status, when help, version or an error has settled the matter, or the
// Action still to be run. The parser is built afresh from the command table on each call, in two
// passes: first all the commands, then their help, which needs them all.
std::variant<int, Action> kestrun::tools::Plan_Command_Line(int argc, const char *const *argv)
{
    CLI::App app{TOOL_DESCRIPTION, PROG};
    Add_Common(app);
    // One command per line: the item words led, wdt, wwan... after `get` or
    // `watch` are items, not the commands of the same name. The commands
    // take this over, so `wdt` still takes one action.
    app.require_subcommand(0, 1);

    // The options write into this object by reference, so it stands before the loop that binds
    // them and outlives the parsing. It ends with this function, which is why plans copy what
    // their actions need.
    Parsed p;
    // Each command's App, in the table's order; a command's parent comes before it.
    std::vector<std::pair<const Command *, CLI::App *>> built;
    for (const Command &command : Commands()) {
        const std::string path = command.path;
        CLI::App *parent = &app;
        // For "wdt keepalive" the part before the last blank is "wdt", which is looked up among
        // the commands already built. If the group came later in the table, nothing would match
        // and the action would land at the top level.
        if (const auto space = path.rfind(' '); space != std::string::npos)
            for (const auto &[other, otherApp] : built)
                if (path.substr(0, space) == other->path)
                    parent = otherApp;
        CLI::App *cli = parent->add_subcommand(Last_Word(path), command.description);
        Add_Common(*cli);
        if (command.options)
            command.options(*cli, p);
        // Keeps the table entry beside its parser. Both pointers stay valid: the table is static,
        // and the parser belongs to its parent App.
        built.emplace_back(&command, cli);
    }
    // The help of each command, and the summaries of the tool and of wdt.
    for (const auto &[command, cli] : built) {
        // A pass of its own, because the summary of a group reads the options of its actions,
        // which are added after the group itself.
        const std::string path = command->path;
        std::string usage = std::string(PROG) + " " + path + " [OPTIONS]";
        if (*command->arguments != '\0')
            usage += std::string(" ") + command->arguments;
        std::string details = command->details;
        // A group's help opens with its actions; its own details, if there are any, follow after
        // an empty line.
        if (!command->plan) {
            const std::string actions = Summary(built, path);
            details = "Actions:\n" + actions + (details.empty() ? "" : "\n" + details);
        }
        Set_Help(*cli, {usage, command->description, details});
    }
    Set_Help(app, {"kestrun-io [OPTIONS] COMMAND [ARGS]...", TOOL_DESCRIPTION,
                   "Commands:\n" + Summary(built, "") + "\n" + TOOL_NOTES, TOOL_FOOTER});

    // Parse and check everything; only then touch the board.
    const std::vector<const char *> words = Without_Empty_Checks(argc, argv);
    // A value means that nothing is left to do, and the caller gets it as the exit status.
    // Otherwise the fields of p are filled and the plan can check them.
    if (const std::optional<int> done = Parse_Command_Line(app, PROG, static_cast<int>(words.size()), words.data()))
        return *done;
    try {
        // The innermost command that was given decides.
        const std::pair<const Command *, CLI::App *> *chosen = nullptr;
        // No break here: both `wdt` and its action count as parsed for `wdt enable`, and as a
        // group stands before its actions, the last match is the innermost one.
        for (const auto &entry : built)
            if (entry.second->parsed())
                chosen = &entry;
        if (chosen == nullptr)
            throw UsageError("no command given");
        // Only a group is left without a plan, so its name was given without an action. The empty
        // filter returns all its subcommands, not just those that were parsed.
        if (!chosen->first->plan) {
            std::string actions;
            for (const CLI::App *sub : chosen->second->get_subcommands({}))
                actions += (actions.empty() ? "" : ", ") + sub->get_name();
            // Turns the last comma into a word: "enable, disable, clear" becomes "enable, disable
            // or clear". A group with one action has no comma and is left alone.
            const auto last = actions.rfind(", ");
            if (last != std::string::npos)
                actions.replace(last, 2, " or ");
            throw UsageError(std::string(chosen->first->path) + ": expected " + actions);
        }
        // The plan checks its arguments and throws on a bad one, which ends below in a usage
        // message and EXIT_USAGE. On success the Action goes back to the caller, not yet run.
        return chosen->first->plan(p);
    } catch (const InvalidInput &error) {
        Print_Usage_Error(PROG, error.what());
        return EXIT_USAGE;
    }
}

int kestrun::tools::Run(const Action &action)
{
    // Handlers are tried in order, so the one for std::exception stands last; before the others it
    // would take over any type derived from it. Stopped has no base class and needs a handler of
    // its own.
    try {
        const int exitCode = action();
        // Output that never arrived is a failure too (a full disk, a closed pipe).
        if (!std::cout.flush()) {
            // Replaces the action's own status, even a good one: a script must not take a cut-off
            // reading for a complete one.
            Print_Error(PROG, "could not write the output");
            return EXIT_FAILED;
        }
        return exitCode;
    } catch (const InvalidInput &error) {
        // Found only once the board was read (the watchdog's time-out);
        // nothing was written.
        Print_Usage_Error(PROG, error.what());
        return EXIT_USAGE;
    } catch (const Failure &failure) {
        // The board could not be reached, or a read or write failed: the message goes out under
        // the program's name and the status tells it apart from a usage error.
        Print_Error(PROG, failure.what());
        return EXIT_FAILED;
    } catch (const Stopped &stopped) {
        StopSignals::Die_By(stopped.signal);
    } catch (const std::exception &error) {
        // Whatever else escapes is a failure in words, never an abort.
        Print_Error(PROG, error.what());
        return EXIT_FAILED;
    }
}
