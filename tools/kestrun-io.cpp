// kestrun-io: the board's I/O from the shell and from scripts.
//
// Every command line is checked completely before the board is touched, so a
// usage error never leaves half a change behind.
#include "board.h"
#include "settings.h"
#include "tools-common.h"

#include <Kestrun_IO.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <vector>

using namespace kestrun::tools;
using std::chrono::steady_clock;

namespace {

constexpr const char *PROG = "kestrun-io";

// What a checked command line does; returns the exit code.
using Action = std::function<int()>;

// A command that a signal stopped, thrown once the board is released.
struct Stopped {
    int signal;
};

// CLI11's messages begin with a capital; ours do not.
std::string Lower_First(std::string message)
{
    if (!message.empty())
        message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    return message;
}

void Require(const std::string &argument, const char *message)
{
    if (argument.empty())
        throw UsageError(message);
}

// ---- Output ---------------------------------------------------------------

const char *Word_For(const Input &input, int value)
{
    return value != 0 ? input.set : input.clear;
}

void Print_Reading(const Input &input, int value, bool json)
{
    if (json)
        std::cout << nlohmann::json{{input.name, Word_For(input, value)}}.dump() << '\n';
    else
        std::cout << Word_For(input, value) << '\n';
}

// ---- Commands -------------------------------------------------------------

Action Write_Action(const Setting &setting, int argument)
{
    return [&setting, argument] {
        Board board;
        board.Write(setting, argument);
        return EXIT_DONE;
    };
}

Action Read_Action(const Input &input, bool json)
{
    return [&input, json] {
        Board board;
        Print_Reading(input, board.Read(input), json);
        return EXIT_DONE;
    };
}

Action Status_Action(bool json)
{
    return [json] {
        Board board;
        std::array<int, INPUTS.size()> values{};
        for (std::size_t i = 0; i < INPUTS.size(); ++i)
            values[i] = board.Read(INPUTS[i]);
        if (json) {
            nlohmann::json object = nlohmann::json::object();
            for (std::size_t i = 0; i < INPUTS.size(); ++i)
                object[INPUTS[i].name] = Word_For(INPUTS[i], values[i]);
            std::cout << object.dump() << '\n';
        } else {
            for (std::size_t i = 0; i < INPUTS.size(); ++i)
                std::cout << INPUTS[i].name << std::string(10 - std::string_view(INPUTS[i].name).size(), ' ')
                          << Word_For(INPUTS[i], values[i]) << '\n';
        }
        return EXIT_DONE;
    };
}

// The next poll after `last`: one interval on, or the next interval from
// now when a slow read has let the schedule fall behind.
steady_clock::time_point Next_Poll(steady_clock::time_point last, Duration interval)
{
    const auto next = last + interval;
    const auto now = steady_clock::now();
    return next > now ? next : now + interval;
}

Action Keepalive_Action(Duration interval, bool disableOnExit)
{
    return [interval, disableOnExit] {
        StopSignals stop;
        int signal = 0;
        {
            Board board;
            for (auto poll = steady_clock::now(); signal == 0;) {
                board.Clear_Watchdog();
                poll = Next_Poll(poll, interval);
                signal = stop.Sleep_Until(poll);
            }
            // A clean stop closes the watchdog only when asked to, like a
            // watchdog device's magic close; otherwise it keeps counting and
            // resets the board unless someone else takes over.
            if (disableOnExit)
                board.Write(WDT_ENABLE, 0);
        }
        return EXIT_DONE;
    };
}

Action Watch_Action(Duration interval, std::optional<int> count, bool json)
{
    return [interval, count, json] {
        StopSignals stop;
        Board board;
        std::array<int, INPUTS.size()> last{};
        for (std::size_t i = 0; i < INPUTS.size(); ++i)
            last[i] = board.Read(INPUTS[i]);
        int changes = 0;
        for (auto poll = steady_clock::now();; ) {
            poll = Next_Poll(poll, interval);
            if (stop.Sleep_Until(poll) != 0)
                return EXIT_DONE;
            for (std::size_t i = 0; i < INPUTS.size(); ++i) {
                const int value = board.Read(INPUTS[i]);
                if (value == last[i])
                    continue;
                last[i] = value;
                const std::string time = Format_Timestamp(std::chrono::system_clock::now());
                if (json)
                    std::cout << nlohmann::json{{"time", time}, {"input", INPUTS[i].name},
                                                {"value", Word_For(INPUTS[i], value)}}
                                     .dump()
                              << std::endl;
                else
                    std::cout << time << ' ' << INPUTS[i].name << ' ' << Word_For(INPUTS[i], value) << std::endl;
                if (!std::cout)
                    throw Failure("could not write the output");
                if (count && ++changes == *count)
                    return EXIT_DONE;
            }
        }
    };
}

Action Wait_Action(const Input &input, int wanted, Duration hold, std::optional<Duration> timeout, Duration interval)
{
    return [&input, wanted, hold, timeout, interval] {
        StopSignals stop;
        int signal = 0;
        int result = EXIT_TIMED_OUT;
        {
            Board board;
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

void Add_Common(CLI::App &app)
{
    app.set_help_flag("-h,--help", "display this help and exit");
    app.set_version_flag("-v,--version", std::string(PROG) + " (Kestrun_IO) " KESTRUN_VERSION,
                         "display the version and exit");
}

CLI::App *Add_Command(CLI::App &parent, const std::string &name, HelpText help)
{
    CLI::App *command = parent.add_subcommand(name, help.description);
    Add_Common(*command);
    Set_Help(*command, std::move(help));
    return command;
}

const char *const TOOL_DETAILS = R"(Commands:
  gpo N high|low                       set output N (1-4); also on/off, 1/0
  gpi N                                print input N (1-4): high or low
  ignition                             print the ignition sense: on or off
  led wireless|3.5g                    LED mode "LED for Wireless" or
                                       "LED for 3.5G and Wireless"
  wdt enable|disable                   switch the watchdog on or off
  wdt timeout SECONDS                  watchdog time-out: 1 2 4 8 16 32 64 128
  wdt clear                            restart the watchdog's count
  wdt keepalive [--interval D] [--disable-on-exit]
                                       clear the watchdog until stopped
  wwan on|off                          3.5G module power
  wlan on|off                          WLAN module power
  power-on-delay enable|disable|TIME   TIME: 10s 30s 1min 5min 10min 15min
                                       30min 1h
  power-off-delay enable|disable|TIME  TIME: 20s 1min 5min 10min 30min 1h
                                       6h 18h
  status [--json]                      print gpi1-4 and the ignition
  watch [--interval D] [--count N] [--json]
                                       print a line per change of an input
  wait INPUT=VALUE [--hold D] [--timeout D] [--interval D]
                                       wait until an input has a value, e.g.
                                       wait ignition=off --hold 30s

Durations D take a unit: 500ms, 30s, 5min, 1h (a bare number is seconds);
the control panel's labels, such as "10 sec" or "1 hour", are read as well.
Run 'kestrun-io COMMAND --help' for the options of a command.)";

const char *const TOOL_FOOTER = R"(Exit status:
  0  done
  1  the board could not be reached, or a read or write failed
  2  usage error; nothing was written to the board
  3  wait timed out)";

struct Parsed {
    // Positional words and option values, kept as given and checked after
    // the whole command line has been parsed.
    std::string line, level, mode, value, interval, count, hold, timeout, condition;
    bool json = false;
    bool disableOnExit = false;
};

std::string Describe_Times(const Delay &delay)
{
    return "TIME is one of " + Joined(delay.times) + ",\n"
           "or the same time written another way (60s, \"1 min\"). Setting the time\n"
           "leaves the delay enabled or disabled as it is.";
}

Action Delay_Action(const Delay &delay, const std::string &value)
{
    Require(value, (std::string(delay.name) + ": expected enable, disable or a time").c_str());
    const auto [setting, argument] = Parse_Delay(delay, value);
    return Write_Action(*setting, argument);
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

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Control the board's I/O: outputs and inputs, LED mode, ignition, watchdog, module power and power "
                 "delays.",
                 PROG};
    Add_Common(app);
    Set_Help(app, {"kestrun-io [OPTIONS] COMMAND [ARGS]...",
                   "Control the board's I/O: general-purpose outputs and inputs, the LED mode, the ignition sense, the "
                   "watchdog, the wireless module power and the power delays.",
                   TOOL_DETAILS, TOOL_FOOTER});
    app.require_subcommand(0, 1);

    Parsed p;
    std::vector<std::pair<CLI::App *, std::function<Action()>>> commands;
    const auto command = [&](CLI::App *cli, std::function<Action()> plan) { commands.emplace_back(cli, std::move(plan)); };

    // gpo N LEVEL
    CLI::App *gpo = Add_Command(app, "gpo",
                                {"kestrun-io gpo [OPTIONS] N LEVEL", "Set a general-purpose output.",
                                 "N is the output, 1 to 4. LEVEL is high or low (also on/off, 1/0)."});
    gpo->add_option("N", p.line);
    gpo->add_option("LEVEL", p.level);
    command(gpo, [&] {
        Require(p.line, "gpo: expected an output number (1-4) and a level");
        const int line = Parse_Line(p.line, "output");
        Require(p.level, "gpo: expected a level: high or low");
        return Write_Action(GPO[static_cast<std::size_t>(line - 1)], Parse_Level(p.level));
    });

    // gpi N
    CLI::App *gpi = Add_Command(app, "gpi",
                                {"kestrun-io gpi [OPTIONS] N", "Print a general-purpose input: high or low.",
                                 "N is the input, 1 to 4."});
    gpi->add_option("N", p.line);
    gpi->add_flag("-j,--json", p.json, "print a JSON object, e.g. {\"gpi1\":\"high\"}");
    command(gpi, [&] {
        Require(p.line, "gpi: expected an input number (1-4)");
        return Read_Action(Gpi(Parse_Line(p.line, "input")), p.json);
    });

    // ignition
    CLI::App *ignition = Add_Command(app, "ignition",
                                     {"kestrun-io ignition [OPTIONS]", "Print the ignition sense: on or off.", ""});
    ignition->add_flag("-j,--json", p.json, "print a JSON object, e.g. {\"ignition\":\"on\"}");
    command(ignition, [&] { return Read_Action(Ignition(), p.json); });

    // led MODE
    CLI::App *led = Add_Command(app, "led",
                                {"kestrun-io led [OPTIONS] MODE", "Select the LED mode.",
                                 "MODE is wireless (\"LED for Wireless\") or 3.5g (\"LED for 3.5G and Wireless\")."});
    led->add_option("MODE", p.mode);
    command(led, [&] {
        Require(p.mode, "led: expected a mode: wireless or 3.5g");
        return Write_Action(LED_MODE, Parse_Led_Mode(p.mode));
    });

    // wdt ...
    CLI::App *wdt = Add_Command(app, "wdt",
                                {"kestrun-io wdt [OPTIONS] ACTION [ARGS]", "Drive the hardware watchdog.",
                                 "Actions:\n"
                                 "  enable                  switch the watchdog on\n"
                                 "  disable                 switch the watchdog off\n"
                                 "  timeout SECONDS         reset the board SECONDS after the last access:\n"
                                 "                          1 2 4 8 16 32 64 128\n"
                                 "  clear                   restart the count\n"
                                 "  keepalive [--interval D] [--disable-on-exit]\n"
                                 "                          clear every interval until SIGINT or SIGTERM\n"
                                 "\n"
                                 "Every access to the watchdog restarts its count, enable, disable and\n"
                                 "timeout included."});
    wdt->require_subcommand(0, 1);
    command(wdt, [&]() -> Action { throw UsageError("wdt: expected enable, disable, timeout, clear or keepalive"); });

    CLI::App *wdtEnable = Add_Command(*wdt, "enable", {"kestrun-io wdt enable [OPTIONS]", "Switch the watchdog on.", ""});
    command(wdtEnable, [&] { return Write_Action(WDT_ENABLE, 1); });
    CLI::App *wdtDisable =
        Add_Command(*wdt, "disable", {"kestrun-io wdt disable [OPTIONS]", "Switch the watchdog off.", ""});
    command(wdtDisable, [&] { return Write_Action(WDT_ENABLE, 0); });

    CLI::App *wdtTimeout = Add_Command(
        *wdt, "timeout",
        {"kestrun-io wdt timeout [OPTIONS] SECONDS", "Set the watchdog time-out.",
         "SECONDS is one of 1 2 4 8 16 32 64 128 (a unit may be given: 64s, \"128 sec\").\n"
         "The board resets that long after the last access to the watchdog while it\n"
         "is enabled. Whether it is enabled stays as it is."});
    wdtTimeout->add_option("SECONDS", p.value);
    command(wdtTimeout, [&] {
        Require(p.value, "wdt timeout: expected the time-out in seconds: 1 2 4 8 16 32 64 128");
        return Write_Action(WDT_TIMEOUT, Parse_Watchdog_Timeout(p.value));
    });

    CLI::App *wdtClear =
        Add_Command(*wdt, "clear", {"kestrun-io wdt clear [OPTIONS]", "Restart the watchdog's count.", ""});
    command(wdtClear, [&] {
        return Action([] {
            Board board;
            board.Clear_Watchdog();
            return EXIT_DONE;
        });
    });

    CLI::App *keepalive = Add_Command(
        *wdt, "keepalive",
        {"kestrun-io wdt keepalive [OPTIONS]",
         "Keep the board from being reset: restart the watchdog's count every interval until SIGINT or SIGTERM.",
         "The watchdog is not enabled by this command (use 'kestrun-io wdt enable'). On\n"
         "SIGINT or SIGTERM it stops and leaves the watchdog as it is, so that the\n"
         "board resets when nothing else keeps it alive; --disable-on-exit switches the\n"
         "watchdog off instead. Choose an interval well below the time-out."});
    keepalive->add_option("-i,--interval", p.interval, "restart the count every D (default 1s)")->option_text("<D>");
    keepalive->add_flag("--disable-on-exit", p.disableOnExit, "switch the watchdog off when stopped");
    command(keepalive, [&] { return Keepalive_Action(Interval(p.interval, std::chrono::seconds(1)), p.disableOnExit); });

    // wwan / wlan
    CLI::App *wwan = Add_Command(app, "wwan",
                                 {"kestrun-io wwan [OPTIONS] on|off", "Switch the power of the 3.5G (WWAN) module.",
                                  ""});
    wwan->add_option("STATE", p.value);
    command(wwan, [&] {
        Require(p.value, "wwan: expected on or off");
        return Write_Action(WWAN_POWER, Parse_Power(p.value));
    });
    CLI::App *wlan =
        Add_Command(app, "wlan", {"kestrun-io wlan [OPTIONS] on|off", "Switch the power of the WLAN module.", ""});
    wlan->add_option("STATE", p.value);
    command(wlan, [&] {
        Require(p.value, "wlan: expected on or off");
        return Write_Action(WLAN_POWER, Parse_Power(p.value));
    });

    // power delays
    CLI::App *powerOn = Add_Command(
        app, "power-on-delay",
        {"kestrun-io power-on-delay [OPTIONS] enable|disable|TIME",
         "Enable or disable the power-on delay, or set its time.", Describe_Times(POWER_ON_DELAY)});
    powerOn->add_option("VALUE", p.value);
    command(powerOn, [&] { return Delay_Action(POWER_ON_DELAY, p.value); });
    CLI::App *powerOff = Add_Command(
        app, "power-off-delay",
        {"kestrun-io power-off-delay [OPTIONS] enable|disable|TIME",
         "Enable or disable the power-off delay, or set its time.", Describe_Times(POWER_OFF_DELAY)});
    powerOff->add_option("VALUE", p.value);
    command(powerOff, [&] { return Delay_Action(POWER_OFF_DELAY, p.value); });

    // status
    CLI::App *status = Add_Command(app, "status",
                                   {"kestrun-io status [OPTIONS]", "Print the inputs gpi1 to gpi4 and the ignition.",
                                    ""});
    status->add_flag("-j,--json", p.json,
                     "print one JSON object: {\"gpi1\":\"low\",...,\"ignition\":\"on\"}");
    command(status, [&] { return Status_Action(p.json); });

    // watch
    CLI::App *watch = Add_Command(
        app, "watch",
        {"kestrun-io watch [OPTIONS]", "Print a line for every change of an input or of the ignition.",
         "Each line is the time, the input and its new value:\n"
         "  2026-12-16T08:15:02.301+01:00 ignition off\n"
         "The inputs are read every interval; a change shorter than that may be missed.\n"
         "SIGINT or SIGTERM ends the watch (exit status 0)."});
    watch->add_option("-i,--interval", p.interval, "read the inputs every D (default 100ms)")->option_text("<D>");
    watch->add_option("-c,--count", p.count, "exit after N changes")->option_text("<N>");
    watch->add_flag("-j,--json", p.json, "print JSON lines: {\"time\":...,\"input\":...,\"value\":...}");
    command(watch, [&] {
        const Duration interval = Interval(p.interval, std::chrono::milliseconds(100));
        std::optional<int> count;
        if (!p.count.empty())
            count = Parse_Count(p.count, "count");
        return Watch_Action(interval, count, p.json);
    });

    // wait
    CLI::App *wait = Add_Command(
        app, "wait",
        {"kestrun-io wait [OPTIONS] INPUT=VALUE", "Wait until an input has a value, for a while if asked.",
         "INPUT is gpi1 to gpi4 (VALUE high, low, 1 or 0) or ignition (on, off, 1 or 0).\n"
         "With --hold the value must be read at every poll for that long; one reading\n"
         "of another value starts the hold again. Exit status 0 when it held, 3 when\n"
         "the time-out came first; killed by SIGINT or SIGTERM, it ends by that signal,\n"
         "so that 'kestrun-io wait ... && poweroff' does not go on.\n"
         "\n"
         "Example: kestrun-io wait ignition=off --hold 5min && systemctl poweroff"});
    wait->add_option("CONDITION", p.condition);
    wait->add_option("--hold", p.hold, "the value must hold for D (default 0)")->option_text("<D>");
    wait->add_option("-t,--timeout", p.timeout, "give up after D with exit status 3 (default never)")
        ->option_text("<D>");
    wait->add_option("-i,--interval", p.interval, "read the input every D (default 100ms)")->option_text("<D>");
    command(wait, [&] {
        Require(p.condition, "wait: expected INPUT=VALUE, e.g. ignition=off");
        const auto equals = p.condition.find('=');
        if (equals == std::string::npos)
            throw UsageError("invalid condition '" + p.condition + "': expected INPUT=VALUE, e.g. ignition=off");
        const Input &input = Parse_Input(p.condition.substr(0, equals));
        const int wanted = Parse_Input_Value(input, p.condition.substr(equals + 1));
        const Duration hold = p.hold.empty() ? Duration::zero() : Parse_Duration(p.hold, "hold time");
        std::optional<Duration> timeout;
        if (!p.timeout.empty())
            timeout = Parse_Duration(p.timeout, "time-out");
        const Duration interval = Interval(p.interval, std::chrono::milliseconds(100));
        return Wait_Action(input, wanted, hold, timeout, interval);
    });

    // Parse and check everything; only then touch the board.
    Action action;
    try {
        app.parse(argc, argv);
        if (app.get_subcommands().empty())
            throw UsageError("no command given");
        // The innermost command that was given decides.
        for (auto it = commands.rbegin(); it != commands.rend() && !action; ++it)
            if (it->first->parsed() && it->first->get_subcommands().empty())
                action = it->second();
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return EXIT_DONE;
    } catch (const CLI::CallForVersion &version) {
        std::cout << version.what() << '\n';
        return EXIT_DONE;
    } catch (const CLI::ExtrasError &error) {
        // A first word that is no command is the likeliest slip of all.
        const bool noCommand = app.get_subcommands().empty() && !app.remaining().empty();
        Print_Usage_Error(PROG, noCommand ? "unknown command '" + app.remaining().front() + "'" : Lower_First(error.what()));
        return EXIT_USAGE;
    } catch (const CLI::ParseError &error) {
        Print_Usage_Error(PROG, Lower_First(error.what()));
        return EXIT_USAGE;
    } catch (const UsageError &error) {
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
