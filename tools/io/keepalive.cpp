// wdt keepalive: the watchdog's count restarted every interval while the
// system's health checks pass.
#include "commands.h"

#include "health.h"
#include "programs.h"

#include <kestrun/board.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>

namespace kestrun::tools::io {

using namespace kestrun::core;
using std::chrono::steady_clock;

namespace {

// The watchdog's time-out as the board has it now; the read restarts the
// count, as every keep-alive does.
Duration Watchdog_Timeout(BoardSession &board)
{
    Board_State state{};
    try {
        state = board.Read_State(true);
    } catch (const Failure &failure) {
        throw Failure(std::string("could not read the watchdog's time-out: ") + failure.what());
    }
    const auto &times = kestrun::board::WATCHDOG_TIMES;
    const auto code = static_cast<std::size_t>(std::clamp(state.wdtTime, 0, static_cast<int>(times.size()) - 1));
    return std::chrono::duration_cast<Duration>(times[code].time);
}

// A restart of the count that fails (the lock held a while, one failed
// read) is tried again one interval later; so the interval, twice, and one
// round of the checks must fit in the time-out, or the retry comes after
// the board has reset.
void Check_Margin(Duration interval, const HealthChecks &checks, Duration timeout)
{
    const Duration checksTime = checks.Longest();
    if (2 * interval + checksTime <= timeout)
        return;
    const std::string against = "the watchdog's time-out of " + Format_Duration(timeout);
    if (checksTime >= timeout)
        throw UsageError("the checks may take " + Format_Duration(checksTime) + " (each command " +
                         Format_Duration(checks.commandTimeout + checks.Grace()) + " with its grace, each unit " +
                         Format_Duration(checks.commandTimeout) + "): more than " + against +
                         " allows; shorten --command-timeout");
    const auto largest = std::chrono::floor<std::chrono::milliseconds>((timeout - checksTime) / 2);
    throw UsageError(
        "interval " + Format_Duration(interval) + " leaves no margin against " + against +
        (checksTime > Duration::zero() ? " with checks that may take " + Format_Duration(checksTime) : std::string()) +
        ": a failed restart of the count could not be tried again in time; the interval may be " +
        Format_Duration(largest) + " at most");
}

Action Keepalive_Action(Duration interval, bool disableOnExit, HealthChecks checks)
{
    return [interval, disableOnExit, checks = std::move(checks)](Board &board) {
        // A watchdog that is to be switched off on exit is switched off on
        // every signal that would end the program (a dropped remote login's
        // SIGHUP too), not only on the usual stop requests.
        StopSignals stop(disableOnExit ? Ending_Signals() : std::vector<int>{SIGINT, SIGTERM});
        // Whoever may make the maintenance flag switches the checks off,
        // and whoever may touch a check file fakes a healthy system.
        if (const std::string why = checks.Unsafe_Paths(); !why.empty())
            throw Failure(why);
        Health health(checks, &stop);
        int signal = 0;
        BoardSession &session = board.Session();
        const Duration timeout = Watchdog_Timeout(session);
        Check_Margin(interval, checks, timeout);
        // The count was last restarted then; the board resets a time-out
        // after it.
        auto restarted = steady_clock::now();
        std::optional<steady_clock::time_point> failingSince;
        for (auto poll = steady_clock::now(); signal == 0;) {
            // A failing check leaves the count alone, so that the board
            // resets once the watchdog's time-out has passed.
            const Verdict verdict = health.Check();
            signal = verdict.signal;
            if (signal != 0)
                break;
            if (verdict.healthy) {
                try {
                    session.Clear_Watchdog();
                    restarted = steady_clock::now();
                    if (failingSince)
                        Log("the watchdog's count is restarted again");
                    failingSince.reset();
                } catch (const Failure &failure) {
                    const auto now = steady_clock::now();
                    if (!failingSince)
                        failingSince = now;
                    // Tried again while a retry can still come before the
                    // board resets; given up only then.
                    if (now + interval >= std::max(restarted, *failingSince) + timeout)
                        throw Failure(std::string(failure.what()) + ", for " +
                                      Format_Duration(std::chrono::floor<std::chrono::milliseconds>(now - *failingSince)) +
                                      ": no time is left before the watchdog's time-out of " + Format_Duration(timeout));
                    Log(std::string(failure.what()) + ": trying again in " + Format_Duration(interval));
                }
            }
            poll = Next_Poll(poll, interval);
            signal = stop.Sleep_Until(poll);
        }
        // A clean stop closes the watchdog only when asked to, like a
        // watchdog device's magic close; otherwise it keeps counting and
        // resets the board unless someone else takes over.
        if (disableOnExit)
            session.Set(Item_Named("wdt"), 0);
        // SIGINT and SIGTERM are the ways to stop it; any other signal ends
        // it as that signal would have, once the board is released.
        if (signal != SIGINT && signal != SIGTERM)
            throw Stopped{signal};
        return EXIT_DONE;
    };
}

std::string Keepalive_Details()
{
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

struct KeepaliveOptions {
    std::string interval, commandTimeout, maxAge, maintenance;
    std::vector<std::string> checkCommands, checkFiles, checkUnits;
    bool disableOnExit = false;
};

Action Keepalive_Plan(const KeepaliveOptions &o)
{
    // An empty value is no check: what a unit's unset variable gives.
    const auto given = [](const std::vector<std::string> &values) {
        std::vector<std::string> kept;
        std::copy_if(values.begin(), values.end(), std::back_inserter(kept),
                     [](const std::string &value) { return !value.empty(); });
        return kept;
    };
    HealthChecks checks;
    checks.commands = given(o.checkCommands);
    for (const std::string &command : checks.commands)
        if (const auto words = Split_Command(command); words.empty() || words[0][0] != '/')
            throw UsageError("--check-command: not an absolute path: '" + command + "'");
    checks.files = given(o.checkFiles);
    checks.units = given(o.checkUnits);
    checks.maintenance = o.maintenance;
    checks.commandTimeout = Option_Duration(o.commandTimeout, checks.commandTimeout, "command timeout");
    checks.maxAge = Option_Duration(o.maxAge, checks.maxAge, "maximum age");
    return Keepalive_Action(Interval(o.interval, std::chrono::seconds(1)), o.disableOnExit, std::move(checks));
}

} // namespace

Command Keepalive_Command()
{
    return {"wdt keepalive", "", "Keep the board from being reset: restart the watchdog's count every interval.",
            Keepalive_Details, [](CLI::App &app) -> Plan {
                auto o = std::make_shared<KeepaliveOptions>();
                app.add_option("-i,--interval", o->interval, "restart the count every D (default 1s)")
                    ->option_text("<D>");
                app.add_flag("--disable-on-exit", o->disableOnExit, "switch the watchdog off when stopped");
                app.add_option("--check-command", o->checkCommands, "a program that must exit with 0 (repeatable)")
                    ->option_text("<CMD>")
                    ->allow_extra_args(false);
                app.add_option("--command-timeout", o->commandTimeout, "each command's time limit (default 5s)")
                    ->option_text("<D>");
                app.add_option("--check-file", o->checkFiles,
                               "a file that must have been modified lately (repeatable)")
                    ->option_text("<PATH>")
                    ->allow_extra_args(false);
                app.add_option("--max-age", o->maxAge, "how lately (default 1min)")->option_text("<D>");
                app.add_option("--check-unit", o->checkUnits, "a systemd unit that must be active (repeatable)")
                    ->option_text("<UNIT>")
                    ->allow_extra_args(false);
                app.add_option("--maintenance-flag", o->maintenance, "while this file exists, skip the checks")
                    ->option_text("<PATH>");
                return [o] { return Keepalive_Plan(*o); };
            }};
}

} // namespace kestrun::tools::io
