// kestrun-io: the board's I/O from the shell and from scripts.
//
// Every command line is checked completely before the board is touched, so a
// usage error never leaves half a change behind.
#include "cli.h"
#include "items.h"
#include "session.h"

#include <Kestrun_IO.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <vector>

using namespace kestrun::core;
using std::chrono::steady_clock;

namespace {

constexpr const char *PROG = "kestrun-io";

// What a checked command line does; returns the exit code.
using Action = std::function<int()>;

// A command that a signal stopped, thrown once the board is released.
struct Stopped {
    int signal;
};

void Require(const std::string &argument, const char *message)
{
    if (argument.empty())
        throw UsageError(message);
}

// ---- Output ---------------------------------------------------------------

void Print_Reading(const Item &item, int value, bool json)
{
    if (json)
        std::cout << nlohmann::json{{item.word, Value_Word(item, value)}}.dump() << '\n';
    else
        std::cout << Value_Word(item, value) << '\n';
}

// ---- Commands -------------------------------------------------------------

Action Write_Action(const Item &item, int value)
{
    return [&item, value] {
        BoardSession board;
        board.Set(item, value);
        return EXIT_DONE;
    };
}

Action Read_Action(const Item &item, bool json)
{
    return [&item, json] {
        BoardSession board;
        Print_Reading(item, board.Read(item), json);
        return EXIT_DONE;
    };
}

Action Status_Action(bool json)
{
    return [json] {
        BoardSession board;
        const Board_State state = board.Read_State();
        const std::vector<const Item *> inputs = Items_In(Group::Input);
        if (json) {
            nlohmann::ordered_json object = nlohmann::ordered_json::object();
            for (const Item *input : inputs)
                object[std::string(input->word)] = Value_Word(*input, input->get(state));
            std::cout << object.dump() << '\n';
        } else {
            for (const Item *input : inputs)
                std::cout << input->word << std::string(10 - input->word.size(), ' ')
                          << Value_Word(*input, input->get(state)) << '\n';
        }
        return EXIT_DONE;
    };
}

Action Keepalive_Action(Duration interval, bool disableOnExit)
{
    return [interval, disableOnExit] {
        // A watchdog that is to be switched off on exit is switched off on
        // every signal that would end the program (a dropped remote login's
        // SIGHUP too), not only on the usual stop requests.
        StopSignals stop(disableOnExit ? Ending_Signals() : std::vector<int>{SIGINT, SIGTERM});
        int signal = 0;
        {
            BoardSession board;
            for (auto poll = steady_clock::now(); signal == 0;) {
                board.Clear_Watchdog();
                poll = Next_Poll(poll, interval);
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
        return EXIT_DONE;
    };
}

Action Watch_Action(Duration interval, std::optional<int> count, bool json)
{
    return [interval, count, json] {
        StopSignals stop;
        BoardSession board;
        const std::vector<const Item *> inputs = Items_In(Group::Input);
        Board_State last = board.Read_State();
        int changes = 0;
        for (auto poll = steady_clock::now();;) {
            poll = Next_Poll(poll, interval);
            if (stop.Sleep_Until(poll) != 0)
                return EXIT_DONE;
            const Board_State now = board.Read_State();
            for (const Item *input : inputs) {
                const int value = input->get(now);
                if (value == input->get(last))
                    continue;
                const std::string time = Format_Timestamp(std::chrono::system_clock::now());
                if (json)
                    std::cout << nlohmann::ordered_json{{"time", time},
                                                        {"name", input->word},
                                                        {"value", Value_Word(*input, value)}}
                                     .dump()
                              << std::endl;
                else
                    std::cout << time << ' ' << input->word << ' ' << Value_Word(*input, value) << std::endl;
                if (!std::cout)
                    throw Failure("could not write the output");
                if (count && ++changes == *count)
                    return EXIT_DONE;
            }
            last = now;
        }
    };
}

Action Wait_Action(const Item &input, int wanted, Duration hold, std::optional<Duration> timeout, Duration interval)
{
    return [&input, wanted, hold, timeout, interval] {
        StopSignals stop;
        int signal = 0;
        int result = EXIT_TIMED_OUT;
        {
            BoardSession board;
            const auto start = steady_clock::now();
            const auto deadline = timeout ? start + *timeout : steady_clock::time_point::max();
            std::optional<steady_clock::time_point> heldSince;
            for (auto poll = start;;) {
                const bool holds = board.Read(input) == wanted;
                const auto now = steady_clock::now();
                // The condition must hold at every reading through the whole
                // hold time: one reading against it starts the hold again.
                if (!holds)
                    heldSince.reset();
                else if (!heldSince)
                    heldSince = now;
                if (heldSince && now - *heldSince >= hold) {
                    result = EXIT_DONE;
                    break;
                }
                if (now >= deadline)
                    break;
                // Wake at the next poll, at the end of the hold, or at the
                // deadline, whichever comes first.
                if (now >= poll)
                    poll = Next_Poll(poll, interval);
                auto wake = std::min(poll, deadline);
                if (heldSince)
                    wake = std::min(wake, *heldSince + hold);
                signal = stop.Sleep_Until(wake);
                if (signal != 0)
                    break;
            }
        }
        // Stopped before the condition came: the caller must not go on as if
        // it had (a service would otherwise power the board off).
        if (signal != 0)
            throw Stopped{signal};
        return result;
    };
}

// ---- Command line ---------------------------------------------------------

struct Parsed {
    // Positional words and option values, kept as given and checked after
    // the whole command line has been parsed.
    std::string line, level, mode, value, interval, count, hold, timeout, condition;
    bool json = false;
    bool disableOnExit = false;
};

// One command of the tool. Its help, its line in the command summary and its
// action all come from here.
struct Command {
    const char *path;        // "wdt keepalive"
    const char *arguments;   // what follows the options in its usage, e.g. "N high|low"
    std::string description; // one sentence: its help, and its line in the summary
    std::string details;     // more of its help, may be empty
    std::function<void(CLI::App &, Parsed &)> options;
    std::function<Action(const Parsed &)> plan; // checks the arguments, then says what to do
};

// How else a watchdog time-out may be written, with two of the table's own.
std::string Describe_Watchdog_Timeout()
{
    const auto &times = kestrun::board::WATCHDOG_TIMES;
    return "A unit may be given: " + std::string(times[times.size() - 2].word) + ", \"" +
           std::string(times.back().label) +
           "\". The board resets that long after the\n"
           "last access to the watchdog while it is enabled. Whether it is enabled stays\n"
           "as it is.";
}

std::string Describe_Times(const char *time)
{
    return "TIME is one of " + Joined(*Item_Named(time).times) +
           ",\n"
           "or the same time written another way (60s, \"1 min\"). Setting the time\n"
           "leaves the delay enabled or disabled as it is.";
}

Action Delay_Action(const char *delay, const char *time, const std::string &value)
{
    Require(value, (std::string(delay) + ": expected enable, disable or a time").c_str());
    const auto [item, argument] = Parse_Delay(Item_Named(delay), Item_Named(time), value);
    return Write_Action(*item, argument);
}

Duration Interval(const std::string &text, Duration fallback)
{
    if (text.empty())
        return fallback;
    const Duration interval = Parse_Duration(text, "interval");
    if (interval <= Duration::zero())
        throw UsageError("invalid interval '" + text + "': must be longer than 0");
    return interval;
}

void Json_Flag(CLI::App &app, Parsed &p, const char *example)
{
    app.add_flag("-j,--json", p.json, std::string("print a JSON object, e.g. ") + example);
}

Action Set_Output(const Parsed &p)
{
    Require(p.line, "gpo: expected an output number (1-4) and a level");
    const Item &output = Gpo(Parse_Line(p.line, "output"));
    Require(p.level, "gpo: expected a level: high or low");
    return Write_Action(output, Parse_Value(output, p.level));
}

Action Wait_For(const Parsed &p)
{
    Require(p.condition, "wait: expected INPUT=VALUE, e.g. ignition=off");
    const auto equals = p.condition.find('=');
    if (equals == std::string::npos)
        throw UsageError("invalid condition '" + p.condition + "': expected INPUT=VALUE, e.g. ignition=off");
    const auto [input, wanted] = Parse_Assignment(p.condition, {Group::Input});
    const Duration hold = p.hold.empty() ? Duration::zero() : Parse_Duration(p.hold, "hold time");
    std::optional<Duration> timeout;
    if (!p.timeout.empty())
        timeout = Parse_Duration(p.timeout, "time-out");
    return Wait_Action(*input, wanted, hold, timeout, Interval(p.interval, std::chrono::milliseconds(100)));
}

Action Watch(const Parsed &p)
{
    const Duration interval = Interval(p.interval, std::chrono::milliseconds(100));
    std::optional<int> count;
    if (!p.count.empty())
        count = Parse_Count(p.count, "count");
    return Watch_Action(interval, count, p.json);
}

const std::vector<Command> &Commands()
{
    static const std::vector<Command> commands = {
        {"gpo", "N high|low", "Set a general-purpose output.",
         "N is the output, 1 to 4. The level is high or low (also on/off, 1/0).",
         [](CLI::App &app, Parsed &p) {
             app.add_option("N", p.line);
             app.add_option("LEVEL", p.level);
         },
         Set_Output},
        {"gpi", "N", "Print a general-purpose input: high or low.", "N is the input, 1 to 4.",
         [](CLI::App &app, Parsed &p) {
             app.add_option("N", p.line);
             Json_Flag(app, p, "{\"gpi1\":\"high\"}");
         },
         [](const Parsed &p) {
             Require(p.line, "gpi: expected an input number (1-4)");
             return Read_Action(Gpi(Parse_Line(p.line, "input")), p.json);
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
             Require(p.value, ("wdt timeout: expected the time-out in seconds: " + Watchdog_Timeouts()).c_str());
             return Write_Action(Item_Named("wdt-timeout"), Parse_Value(Item_Named("wdt-timeout"), p.value));
         }},
        {"wdt clear", "", "Restart the watchdog's count.", "", nullptr,
         [](const Parsed &) {
             return Action([] {
                 BoardSession board;
                 board.Clear_Watchdog();
                 return EXIT_DONE;
             });
         }},
        {"wdt keepalive", "", "Keep the board from being reset: restart the watchdog's count every interval.",
         "It runs until SIGINT or SIGTERM. The watchdog is not enabled by this command\n"
         "(use 'kestrun-io wdt enable'). When stopped it leaves the watchdog as it is,\n"
         "so that the board resets when nothing else keeps it alive; --disable-on-exit\n"
         "switches the watchdog off instead, on SIGHUP, SIGQUIT, SIGUSR1 and every other\n"
         "signal that would end it too. SIGKILL, a crash or a power loss leave it on.\n"
         "Choose an interval well below the time-out.",
         [](CLI::App &app, Parsed &p) {
             app.add_option("-i,--interval", p.interval, "restart the count every D (default 1s)")->option_text("<D>");
             app.add_flag("--disable-on-exit", p.disableOnExit, "switch the watchdog off when stopped");
         },
         [](const Parsed &p) {
             return Keepalive_Action(Interval(p.interval, std::chrono::seconds(1)), p.disableOnExit);
         }},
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
         Describe_Times("power-on-delay-time"), [](CLI::App &app, Parsed &p) { app.add_option("VALUE", p.value); },
         [](const Parsed &p) { return Delay_Action("power-on-delay", "power-on-delay-time", p.value); }},
        {"power-off-delay", "enable|disable|TIME", "Enable or disable the power-off delay, or set its time.",
         Describe_Times("power-off-delay-time"), [](CLI::App &app, Parsed &p) { app.add_option("VALUE", p.value); },
         [](const Parsed &p) { return Delay_Action("power-off-delay", "power-off-delay-time", p.value); }},
        {"status", "", "Print the inputs gpi1 to gpi4 and the ignition.", "",
         [](CLI::App &app, Parsed &p) {
             app.add_flag("-j,--json", p.json, "print one JSON object: {\"gpi1\":\"low\",...,\"ignition\":\"on\"}");
         },
         [](const Parsed &p) { return Status_Action(p.json); }},
        {"watch", "", "Print a line for every change of an input or of the ignition.",
         "Each line is the time, the input and its new value:\n"
         "  2026-12-16T08:15:02.301+01:00 ignition off\n"
         "The inputs are read every interval; a change shorter than that may be missed.\n"
         "SIGINT or SIGTERM ends the watch (exit status 0).",
         [](CLI::App &app, Parsed &p) {
             app.add_option("-i,--interval", p.interval, "read the inputs every D (default 100ms)")->option_text("<D>");
             app.add_option("-c,--count", p.count, "exit after N changes")->option_text("<N>");
             app.add_flag("-j,--json", p.json, "print JSON lines: {\"time\":...,\"input\":...,\"value\":...}");
         },
         Watch},
        {"wait", "INPUT=VALUE", "Wait until an input has a value, for a while if asked.",
         "INPUT is gpi1 to gpi4 (VALUE high, low, 1 or 0) or ignition (on, off, 1 or 0).\n"
         "With --hold the value must be read at every poll for that long; one reading\n"
         "of another value starts the hold again. Exit status 0 when it held, 3 when\n"
         "the time-out came first; killed by SIGINT or SIGTERM, it ends by that signal,\n"
         "so that 'kestrun-io wait ... && poweroff' does not go on.\n"
         "\n"
         "Example: kestrun-io wait ignition=off --hold 5min && systemctl poweroff",
         [](CLI::App &app, Parsed &p) {
             app.add_option("CONDITION", p.condition);
             app.add_option("--hold", p.hold, "the value must hold for D (default 0)")->option_text("<D>");
             app.add_option("-t,--timeout", p.timeout, "give up after D with exit status 3 (default never)")
                 ->option_text("<D>");
             app.add_option("-i,--interval", p.interval, "read the input every D (default 100ms)")->option_text("<D>");
         },
         Wait_For},
    };
    return commands;
}

const char *const TOOL_DESCRIPTION =
    "Control the board's I/O: general-purpose outputs and inputs, the LED mode, the ignition sense, the watchdog, "
    "the wireless module power and the power delays.";

const char *const TOOL_NOTES = R"(Durations D are written as systemd writes them: 500ms, 1.5s, 5min, 1h,
1min 30s (a bare number is seconds); the control panel's labels, such as
"10 sec" or "1 hour", are read as well.
Run 'kestrun-io COMMAND --help' for the options of a command.)";

const char *const TOOL_FOOTER = R"(Exit status:
  0  done
  1  the board could not be reached, or a read or write failed
  2  usage error; nothing was written to the board
  3  wait timed out)";

void Add_Common(CLI::App &app)
{
    app.set_help_flag("-h,--help", "display this help and exit");
    app.set_version_flag("-v,--version", std::string(PROG) + " (Kestrun_IO) " KESTRUN_VERSION,
                         "display the version and exit");
}

std::string Last_Word(const std::string &path) { return path.substr(path.rfind(' ') + 1); }

// "wdt keepalive [--interval <D>] [--disable-on-exit]": the command as the
// summary shows it, from its options as they are.
std::string Synopsis(const Command &command, const CLI::App &app, std::size_t skip)
{
    std::string synopsis = std::string(command.path).substr(skip);
    if (*command.arguments != '\0')
        synopsis += std::string(" ") + command.arguments;
    for (const CLI::Option *option : app.get_options()) {
        if (!option->nonpositional() || option->check_lname("help") || option->check_lname("version"))
            continue;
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
    const std::string prefix = parent.empty() ? "" : parent + " ";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto &[command, app] : built) {
        const std::string path = command->path;
        if (path.starts_with(prefix) && path != parent)
            rows.emplace_back(Synopsis(*command, *app, prefix.size()), command->description);
    }
    return Two_Columns(rows);
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{TOOL_DESCRIPTION, PROG};
    Add_Common(app);

    Parsed p;
    // Each command's App, in the table's order; a command's parent comes before it.
    std::vector<std::pair<const Command *, CLI::App *>> built;
    for (const Command &command : Commands()) {
        const std::string path = command.path;
        CLI::App *parent = &app;
        if (const auto space = path.rfind(' '); space != std::string::npos)
            for (const auto &[other, otherApp] : built)
                if (path.substr(0, space) == other->path)
                    parent = otherApp;
        CLI::App *cli = parent->add_subcommand(Last_Word(path), command.description);
        Add_Common(*cli);
        if (command.options)
            command.options(*cli, p);
        built.emplace_back(&command, cli);
    }
    // The help of each command, and the summaries of the tool and of wdt.
    for (const auto &[command, cli] : built) {
        const std::string path = command->path;
        std::string usage = std::string(PROG) + " " + path + " [OPTIONS]";
        if (*command->arguments != '\0')
            usage += std::string(" ") + command->arguments;
        std::string details = command->details;
        if (!command->plan) {
            const std::string actions = Summary(built, path);
            details = "Actions:\n" + actions + (details.empty() ? "" : "\n" + details);
        }
        Set_Help(*cli, {usage, command->description, details});
    }
    Set_Help(app, {"kestrun-io [OPTIONS] COMMAND [ARGS]...", TOOL_DESCRIPTION,
                   "Commands:\n" + Summary(built, "") + "\n" + TOOL_NOTES, TOOL_FOOTER});

    // Parse and check everything; only then touch the board.
    if (const std::optional<int> done = Parse_Command_Line(app, PROG, argc, argv))
        return *done;
    Action action;
    try {
        // The innermost command that was given decides.
        const std::pair<const Command *, CLI::App *> *chosen = nullptr;
        for (const auto &entry : built)
            if (entry.second->parsed())
                chosen = &entry;
        if (chosen == nullptr)
            throw UsageError("no command given");
        if (!chosen->first->plan) {
            std::string actions;
            for (const CLI::App *sub : chosen->second->get_subcommands({}))
                actions += (actions.empty() ? "" : ", ") + sub->get_name();
            const auto last = actions.rfind(", ");
            if (last != std::string::npos)
                actions.replace(last, 2, " or ");
            throw UsageError(std::string(chosen->first->path) + ": expected " + actions);
        }
        action = chosen->first->plan(p);
    } catch (const InvalidInput &error) {
        Print_Usage_Error(PROG, error.what());
        return EXIT_USAGE;
    }

    try {
        const int exitCode = action();
        // Output that never arrived is a failure too (a full disk, a closed pipe).
        if (!std::cout.flush()) {
            Print_Error(PROG, "could not write the output");
            return EXIT_FAILED;
        }
        return exitCode;
    } catch (const Failure &failure) {
        Print_Error(PROG, failure.what());
        return EXIT_FAILED;
    } catch (const Stopped &stopped) {
        StopSignals::Die_By(stopped.signal);
    }
}
