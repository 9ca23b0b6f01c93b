/*
 * Gives command-line tools their parsing, help layout, error wording and signal-aware waiting on
 * top of the CLI11 library. Parse_Command_Line moves a "--" behind the command words, lets the
 * library collect unknown words instead of rejecting them, and then turns the leftovers into one
 * error that names the command concerned. It returns an exit code when the program should end, and
 * no value when it should carry on. StopSignals blocks a set of signals for its lifetime so that
 * Sleep_Until can receive them as return values, and Die_By ends the process by such a signal.
 */
#include "cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>
#include <sstream>

#include <pthread.h>

namespace kestrun::core {

void Print_Error(std::string_view prog, std::string_view message) { std::cerr << prog << ": " << message << '\n'; }

void Print_Usage_Error(std::string_view prog, std::string_view message)
{
    Print_Error(prog, message);
    std::cerr << "try '" << prog << " --help'\n";
}

namespace {

// "-i, --interval <D>" for an option; "    --json" when it has no short name.
std::string Option_Names(const CLI::Option &option)
{
    std::string names;
    for (const std::string &name : option.get_snames())
        names += (names.empty() ? "-" : ", -") + name;
    // Four spaces take the place of "-i, ", so long names line up whether or not there is a short
    // one.
    names = names.empty() ? "    " : names + ", ";
    std::string longNames;
    for (const std::string &name : option.get_lnames())
        longNames += (longNames.empty() ? "--" : ", --") + name;
    names += longNames;
    if (!option.get_option_text().empty())
        names += " " + option.get_option_text();
    return names;
}

// Words of `text` in lines of at most `width` columns.
std::string Wrapped(const std::string &text, std::size_t width)
{
    std::istringstream words(text);
    std::string line, out, word;
    while (words >> word) {
        // The 1 is the space before the word. A word longer than the width is not split but gets a
        // line of its own. Line breaks in the text count as plain spaces.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line + "\n";
}

std::string Paragraphs(const std::string &text)
{
    // A non-empty section gets a blank line before it and ends in a newline; an empty one leaves
    // no trace in the help.
    return text.empty() ? "" : "\n" + text + (text.back() == '\n' ? "" : "\n");
}

std::string Make_Help(const CLI::App &app, const HelpText &text)
{
    std::ostringstream out;
    out << "Usage: " << text.usage << "\n\n" << Wrapped(text.description, 79) << Paragraphs(text.details);

    // The command's own options first, help and version last.
    std::vector<std::pair<std::string, std::string>> rows, common;
    for (const CLI::Option *option : app.get_options()) {
        // Positional arguments are left out, and so are options with an empty group, which is how
        // the library marks hidden ones.
        if (!option->nonpositional() || option->get_group().empty())
            continue;
        const bool isCommon = option->check_lname("help") || option->check_lname("version");
        (isCommon ? common : rows).emplace_back(Option_Names(*option), option->get_description());
    }
    rows.insert(rows.end(), common.begin(), common.end());
    std::size_t width = 0;
    for (const auto &row : rows)
        width = std::max(width, row.first.size());
    out << "\nOptions:\n";
    for (const auto &[names, description] : rows)
        out << "  " << names << std::string(width - names.size() + 2, ' ') << description << "\n";
    out << Paragraphs(text.footer);
    return out.str();
}

} // namespace

void Set_Help(CLI::App &app, HelpText text)
{
    // The formatter runs only when help is asked for, after this function has returned, so it owns
    // the text.
    app.formatter_fn([text = std::move(text)](const CLI::App *shown, std::string, CLI::AppFormatMode) {
        return Make_Help(*shown, text);
    });
}

std::string Two_Columns(const std::vector<std::pair<std::string, std::string>> &rows)
{
    constexpr std::size_t COLUMN = 36, WIDTH = 79;
    const std::string indent(COLUMN, ' ');
    std::string text;
    for (const auto &[left, right] : rows) {
        const std::string line = "  " + left;
        // At least two spaces must separate the columns. A left text of 32 characters makes a line
        // of 34 and just fits; with 33 the right text starts on the next line, at the same column.
        text += line.size() + 2 <= COLUMN ? line + std::string(COLUMN - line.size(), ' ') : line + "\n" + indent;
        std::istringstream words(right);
        std::string word, current;
        while (words >> word) {
            if (!current.empty() && COLUMN + current.size() + 1 + word.size() > WIDTH) {
                text += current + "\n" + indent;
                current.clear();
            }
            current += (current.empty() ? "" : " ") + word;
        }
        text += current + "\n";
    }
    return text;
}

bool Write_Output(std::string_view text)
{
    std::cout << text;
    // The flush brings a write error, such as a full disk, to light here, while the caller can
    // still report it.
    return static_cast<bool>(std::cout.flush());
}

namespace {

// A lone "-" is an ordinary word, but "-1" counts as an option.
bool Is_Option_Word(std::string_view word) { return word.size() > 1 && word.front() == '-' && word != "--"; }

CLI::App *Find_Subcommand(CLI::App &app, const std::string &name)
{
    // With a filter argument, here an empty one, the library lists all defined subcommands;
    // without one it lists those chosen on the command line, which is what Extras needs.
    for (CLI::App *command : app.get_subcommands({}))
        if (command->check_name(name))
            return command;
    return nullptr;
}

// "--" is where options end. The argument library would take every word
// after it as an argument, command names too; so the separator moves behind
// the command words that follow it: `-- wdt timeout -1` is parsed as
// `wdt timeout -- -1`.
std::vector<std::string> Place_Separator(CLI::App &app, std::vector<std::string> args)
{
    CLI::App *current = &app;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Only the first "--" is moved; later ones are ordinary arguments. For `-- wdt timeout
        // -1`, i is 0 and end stops at 3, so the rotation shifts the two command words left and
        // puts "--" at index 2. With no command word after it, the range holds one element and
        // nothing moves.
        if (args[i] == "--") {
            std::size_t end = i + 1;
            while (end < args.size()) {
                CLI::App *command = Find_Subcommand(*current, args[end]);
                if (command == nullptr)
                    break;
                current = command;
                ++end;
            }
            std::rotate(args.begin() + static_cast<std::ptrdiff_t>(i),
                        args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.begin() + static_cast<std::ptrdiff_t>(end));
            return args;
        }
        if (CLI::App *command = Find_Subcommand(*current, args[i]))
            current = command;
    }
    return args;
}

void Allow_Extras(CLI::App &app)
{
    // Without this the library would throw its own error at the first unknown word. The setting
    // belongs to each command separately, hence the recursion.
    app.allow_extras();
    for (CLI::App *command : app.get_subcommands({}))
        Allow_Extras(*command);
}

std::string Lower_First(std::string message)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    if (!message.empty())
        message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    return message;
}

// The words no option or argument took, in the order the user gave them (the
// argument library keeps them in another order): whether each came before
// the "--", where a word starting with '-' is an option, and the command
// whose words they were ("" for the tool itself).
struct Extra {
    std::string word;
    bool option;
    std::string command; // "wdt keepalive"
    bool takesCommands;  // that command has commands of its own
};

std::vector<Extra> Extras(const CLI::App &app, const std::vector<std::string> &args)
{
    std::vector<Extra> left;
    std::string path;
    // Follows the chosen commands downwards, noting each one's leftover words under its path: "",
    // then "wdt", then "wdt keepalive".
    for (const CLI::App *command = &app; command != nullptr;) {
        for (const std::string &word : command->remaining())
            left.push_back({word, false, path, !command->get_subcommands({}).empty()});
        const auto chosen = command->get_subcommands();
        command = chosen.empty() ? nullptr : chosen.front();
        if (command != nullptr)
            path += (path.empty() ? "" : " ") + command->get_name();
    }
    std::vector<Extra> extras;
    bool optionsEnded = false;
    // Goes through the words as the user typed them to restore their order. Each match is removed
    // from the list, so a word left over twice is reported twice and no more.
    for (const std::string &word : args) {
        if (word == "--" && !optionsEnded) {
            optionsEnded = true;
            continue;
        }
        const auto found = std::find_if(left.begin(), left.end(), [&](const Extra &e) { return e.word == word; });
        if (found == left.end())
            continue;
        extras.push_back(*found);
        extras.back().option = !optionsEnded && Is_Option_Word(word);
        left.erase(found);
    }
    return extras;
}

} // namespace

std::string Parse_Error_Message(const std::exception &error)
{
    const std::string message = error.what();
    // "--state: 1 required FILE missing"
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&error) != nullptr && message.starts_with("-")) {
        const auto colon = message.find(':');
        if (colon != std::string::npos)
            return "option '" + message.substr(0, colon) + "' needs a value";
    }
    return Lower_First(message);
}

std::optional<int> Parse_Command_Line(CLI::App &app, std::string_view prog, int argc, const char *const *argv)
{
    // Needs argc to be at least 1: the program name is skipped here and put back in front of the
    // words below.
    std::vector<std::string> args(argv + 1, argv + argc);
    args = Place_Separator(app, std::move(args));
    // These pointers refer to the strings in args, which must stay unchanged until parsing is
    // done.
    std::vector<const char *> words = {argv[0]};
    for (const std::string &arg : args)
        words.push_back(arg.c_str());
    Allow_Extras(app);
    try {
        app.parse(static_cast<int>(words.size()), words.data());
        const std::vector<Extra> extras = Extras(app, args);
        if (!extras.empty()) {
            // An unknown option is reported ahead of stray words, even those typed before it.
            const auto option = std::find_if(extras.begin(), extras.end(), [](const Extra &e) { return e.option; });
            const Extra &first = option != extras.end() ? *option : extras.front();
            const std::string where = first.command.empty() ? "" : first.command + ": ";
            if (first.option)
                throw UsageError(where + "unknown option '" + first.word + "'");
            if (first.takesCommands)
                throw UsageError(where + "unknown command '" + first.word + "'");
            // Lists only the leftovers of the same command, so that the prefix holds for each of
            // them: two words give "unexpected arguments 'x y'".
            std::string list;
            std::size_t count = 0;
            for (const Extra &extra : extras)
                if (extra.command == first.command) {
                    list += (list.empty() ? "" : " ") + extra.word;
                    ++count;
                }
            throw UsageError(where + (count == 1 ? "unexpected argument '" : "unexpected arguments '") + list + "'");
        }
    } catch (const CLI::CallForHelp &) {
        // The library's help and version exceptions derive from ParseError, so their handlers must
        // come before the general one. They leave parse before the leftovers are looked at, so
        // help is shown even beside stray words.
        if (!Write_Output(app.help())) {
            Print_Error(prog, "could not write the output");
            return EXIT_FAILED;
        }
        return EXIT_DONE;
    } catch (const CLI::CallForVersion &version) {
        if (!Write_Output(std::string(version.what()) + "\n")) {
            Print_Error(prog, "could not write the output");
            return EXIT_FAILED;
        }
        return EXIT_DONE;
    } catch (const CLI::ParseError &error) {
        Print_Usage_Error(prog, Parse_Error_Message(error));
        return EXIT_USAGE;
    } catch (const UsageError &error) {
        Print_Usage_Error(prog, error.what());
        return EXIT_USAGE;
    }
    return std::nullopt;
}

std::string Format_Timestamp(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(when);
    const auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[32];
    char zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local); // +hhmm
    // The offset comes as "+0200" and is printed in two pieces, "+02" and, from index 3, "00", to
    // give "+02:00".
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%.3s:%.2s", date, static_cast<int>(millis < 0 ? millis + 1000 : millis),
                  zone, zone + 3);
    return text;
}

std::vector<int> Ending_Signals()
{
    std::vector<int> signals = {SIGINT, SIGTERM};
    // Not the faults a crash raises (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
    // SIGSYS, SIGABRT): holding those back would hide the crash itself.
    std::vector<int> candidates = {SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,  SIGVTALRM,
                                   SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGSTKFLT};
    // The real-time range is not a compile-time constant in glibc, so these signals are added at
    // run time.
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        candidates.push_back(signal);
    for (int signal : candidates) {
        struct sigaction action {};
        // Only signals still at their default action are taken, so one that is ignored, as SIGHUP
        // is under nohup, or has a handler keeps its behaviour. With SA_SIGINFO set, sa_handler is
        // not the valid member, so that flag is tested first.
        if (sigaction(signal, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
            action.sa_handler == SIG_DFL)
            signals.push_back(signal);
    }
    return signals;
}

StopSignals::StopSignals(const std::vector<int> &signals)
{
    // A blocked signal stays pending until Sleep_Until takes it, so one that arrives between two
    // sleeps is not lost. The mask belongs to the calling thread and is inherited by threads it
    // starts later.
    sigemptyset(&set_);
    for (int signal : signals)
        sigaddset(&set_, signal);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
}

// A signal still pending at this point is delivered as soon as the old mask lets it through.
StopSignals::~StopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int StopSignals::Sleep_Until(std::chrono::steady_clock::time_point deadline) const
{
    using namespace std::chrono;
    for (;;) {
        // A negative timeout would be an error. At zero the call only polls, so a signal already
        // pending is returned even when the deadline has passed.
        const auto left = std::max(deadline - steady_clock::now(), steady_clock::duration::zero());
        const auto whole = duration_cast<seconds>(left);
        timespec timeout{};
        // The nanoseconds must stay below one second, hence the split: 2.5 s becomes 2 and
        // 500000000.
        timeout.tv_sec = static_cast<time_t>(whole.count());
        timeout.tv_nsec = static_cast<long>(duration_cast<nanoseconds>(left - whole).count());
        const int signal = sigtimedwait(&set_, nullptr, &timeout);
        if (signal > 0)
            return signal;
        // The time counts as up only after a poll with nothing left to wait for; 0 is free to mean
        // this because signal numbers start at 1.
        if (left == steady_clock::duration::zero() && errno == EAGAIN)
            return 0;
        // EAGAIN: the time is up (checked again above); EINTR: another
        // signal's handler ran; both go round once more.
    }
}

void StopSignals::Die_By(int signal)
{
    // Death by a signal runs no exit handlers, so buffered output would be lost without this.
    std::fflush(stdout);
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    // The signal may be blocked by a StopSignals object, and raise would then only leave it
    // pending. The default action is restored first, so that unblocking cannot run an old handler.
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    // Reached only when the signal's default action does not end the process. The code follows the
    // shell's convention: 143 for SIGTERM, which is 15.
    std::_Exit(128 + signal);
}

std::chrono::steady_clock::time_point Next_Poll(std::chrono::steady_clock::time_point last, Duration interval)
{
    // Counting from the last due time keeps the rhythm free of drift. With last at 10 and an
    // interval of 5, the result is 15 when it is now 12; when it is already 17, it is 22, so
    // missed polls are skipped rather than made up in a burst.
    const auto next = last + interval;
    const auto now = std::chrono::steady_clock::now();
    return next > now ? next : now + interval;
}

} // namespace kestrun::core
