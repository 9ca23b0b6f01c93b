// What the command-line tools share: exit codes, libgpiod-style help and
// command lines, and waiting that a stop signal interrupts; with the
// portable part (words.h: errors, words, durations, counts) they all use.
#pragma once

#include "words.h"

#include <chrono>
#include <csignal>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CLI { // NOLINT(readability-identifier-naming): the argument library's own
class App;
}

namespace kestrun::core {

// Exit codes, the same for every tool.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;    // the board could not be reached, or a read or write failed
inline constexpr int EXIT_USAGE = 2;     // bad command line; nothing was done
inline constexpr int EXIT_TIMED_OUT = 3; // a wait ran out of time

// "prog: message" on stderr; a usage error adds the hint to the help.
void Print_Error(std::string_view prog, std::string_view message);
void Print_Usage_Error(std::string_view prog, std::string_view message);

// Help in the libgpiod layout:
//   Usage: prog command [OPTIONS] <args>
//
//   One-sentence description.
//
//   [details]
//
//   Options:
//     -i, --interval <D>  ...
//     -h, --help          display this help and exit
//
//   [footer]
// The option table is made from the options the App really has.
struct HelpText {
    std::string usage;       // after "Usage: "
    std::string description; // one sentence
    std::string details;     // more paragraphs before the options (commands, arguments), may be empty
    std::string footer = {}; // paragraphs after the options, may be empty
};
void Set_Help(CLI::App &app, HelpText text);

// Rows of two columns for help: a command (or option) and its description,
// which is wrapped in a column of its own, or starts on the next line beside
// a long command.
std::string Two_Columns(const std::vector<std::pair<std::string, std::string>> &rows);

// Writes `text` to stdout and flushes it; false when it could not be written
// (a full disk, a closed pipe), which the caller must report.
bool Write_Output(std::string_view text);

// Parses the command line the way every tool does:
// - `--` ends the options; command words right after it are still commands
//   (`kestrun-io -- gpo 1 high`), what follows them is arguments only;
// - --help and --version print to stdout, and fail when that cannot be written;
// - an unknown option, an unknown command and extra arguments are usage
//   errors in our words, extra arguments in the order given.
// Returns the exit code when the tool is done already (help, version, usage
// error: printed), nothing when the caller goes on with the parsed App.
std::optional<int> Parse_Command_Line(CLI::App &app, std::string_view prog, int argc, const char *const *argv);

// A usage error in our words for one of the argument library's parse errors.
std::string Parse_Error_Message(const std::exception &error);

// The next poll after `last`: one interval on, or the next interval from
// now when a slow read has let the schedule fall behind.
std::chrono::steady_clock::time_point Next_Poll(std::chrono::steady_clock::time_point last, Duration interval);

// The local time as ISO 8601 with milliseconds, e.g. 2026-12-16T01:02:03.456+01:00.
std::string Format_Timestamp(std::chrono::system_clock::time_point when);

// Every signal that would end the process by its default action and that can
// be caught (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGPIPE, SIGALRM, the
// real-time signals...), as far as it is left at that default: a signal the
// caller ignores (nohup) stays ignored. SIGINT and SIGTERM are always in it.
std::vector<int> Ending_Signals();

// Stop signals (SIGINT and SIGTERM unless others are given), held back from
// the moment this object exists so that none is lost between two waits, and
// taken only while waiting.
class StopSignals {
public:
    explicit StopSignals(const std::vector<int> &signals = {SIGINT, SIGTERM});
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Waits until `deadline`; returns 0 then, or the stop signal that came
    // first. A deadline already passed still takes a signal that is waiting.
    int Sleep_Until(std::chrono::steady_clock::time_point deadline) const;

    // The signals held back, for a wait of one's own (signalfd, ppoll).
    const sigset_t &Signals() const { return set_; }

    // Ends the process by `signal` itself, as if it had never been held back,
    // so that a caller sees the command killed (not finished).
    [[noreturn]] static void Die_By(int signal);

private:
    sigset_t set_{};
    sigset_t previous_{};
};

} // namespace kestrun::core
