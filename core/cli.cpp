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

std::string To_Lower(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

namespace {

// "a", "a or b", "a, b or c"
std::string Word_List(std::initializer_list<Word> words)
{
    std::string list;
    std::size_t i = 0;
    for (const Word &word : words) {
        if (i > 0)
            list += (i + 1 == words.size()) ? " or " : ", ";
        list += word.text;
        ++i;
    }
    return list;
}

} // namespace

int Parse_Word(std::string_view text, std::initializer_list<Word> words, std::string_view what)
{
    const std::string lower = To_Lower(text);
    for (const Word &word : words)
        if (lower == word.text)
            return word.value;
    std::ostringstream message;
    message << "invalid " << what << " '" << text << "': expected " << Word_List(words);
    throw InvalidValue(message.str());
}

namespace {

// The units of systemd.time(7), in microseconds. A month and a year are the
// average ones systemd uses (30.44 and 365.25 days).
struct Unit {
    std::string_view name;
    std::uint64_t microseconds;
};

constexpr std::uint64_t US_MS = 1000, US_S = 1000 * US_MS, US_MIN = 60 * US_S, US_H = 60 * US_MIN, US_DAY = 24 * US_H;

constexpr Unit DURATION_UNITS[] = {
    {"us", 1},
    {"usec", 1},
    {"\u00b5s", 1},
    {"ms", US_MS},
    {"msec", US_MS},
    {"s", US_S},
    {"sec", US_S},
    {"second", US_S},
    {"seconds", US_S},
    {"m", US_MIN},
    {"min", US_MIN},
    {"minute", US_MIN},
    {"minutes", US_MIN},
    {"h", US_H},
    {"hr", US_H},
    {"hour", US_H},
    {"hours", US_H},
    {"d", US_DAY},
    {"day", US_DAY},
    {"days", US_DAY},
    {"w", 7 * US_DAY},
    {"week", 7 * US_DAY},
    {"weeks", 7 * US_DAY},
    {"M", 2629800 * US_S},
    {"month", 2629800 * US_S},
    {"months", 2629800 * US_S},
    {"y", 31557600 * US_S},
    {"year", 31557600 * US_S},
    {"years", 31557600 * US_S},
};

// Exact first, so that "M" is a month and "m" a minute; otherwise without
// regard to case ("10 Sec", "5MS").
const Unit *Find_Unit(std::string_view name)
{
    for (const Unit &unit : DURATION_UNITS)
        if (name == unit.name)
            return &unit;
    const std::string lower = To_Lower(name);
    for (const Unit &unit : DURATION_UNITS)
        if (unit.name != "M" && lower == unit.name)
            return &unit;
    return nullptr;
}

bool Is_Digit(char c) { return c >= '0' && c <= '9'; }

bool Is_Space(char c) { return c == ' ' || c == '\t'; }

} // namespace

Duration Parse_Duration(std::string_view text, std::string_view what)
{
    const auto invalid = [&](std::string_view why) {
        std::ostringstream message;
        message << "invalid " << what << " '" << text << "': " << why;
        return InvalidValue(message.str());
    };
    const auto tooLong = [&] { return invalid("too long (at most " + Format_Duration(MAX_DURATION) + ")"); };
    constexpr std::string_view EXPECTED = "expected a number with a unit (500ms, 1.5s, 5min, 1h, 1min 30s)";

    // Microseconds: fine enough for every unit's fractions, and far from
    // overflowing below the limit, which is checked after every step.
    const std::uint64_t limit = static_cast<std::uint64_t>(MAX_DURATION.count()) * US_MS;
    std::uint64_t total = 0;
    std::size_t i = 0, components = 0;
    bool bare = false;
    const auto skipSpace = [&] {
        while (i < text.size() && Is_Space(text[i]))
            ++i;
    };
    skipSpace();
    if (i == text.size())
        throw invalid(EXPECTED);
    while (i < text.size()) {
        // A number: digits, and a fraction after a point.
        const std::size_t numberStart = i;
        std::uint64_t whole = 0;
        bool overflow = false;
        for (; i < text.size() && Is_Digit(text[i]); ++i) {
            overflow = overflow || whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10;
            if (!overflow)
                whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
        }
        std::string_view fraction;
        if (i < text.size() && text[i] == '.') {
            const std::size_t fractionStart = ++i;
            while (i < text.size() && Is_Digit(text[i]))
                ++i;
            fraction = text.substr(fractionStart, i - fractionStart);
        }
        if (i == numberStart || (i == numberStart + 1 && text[numberStart] == '.'))
            throw invalid(EXPECTED);
        // Its unit, after optional blanks ("10 sec", as the control panel writes it).
        skipSpace();
        const std::size_t unitStart = i;
        while (i < text.size() && !Is_Digit(text[i]) && !Is_Space(text[i]) && text[i] != '.')
            ++i;
        const std::string_view unitName = text.substr(unitStart, i - unitStart);
        const Unit *unit = nullptr;
        if (unitName.empty()) {
            // A bare number counts seconds, as in systemd, but only on its own:
            // "1min 30" is more likely a slip than 90 seconds.
            bare = true;
            unit = Find_Unit("s");
        } else if ((unit = Find_Unit(unitName)) == nullptr) {
            throw invalid("unknown unit '" + std::string(unitName) +
                          "' (use ms, s, min or h, or another unit of "
                          "systemd.time(7))");
        }
        ++components;
        if (bare && components > 1)
            throw invalid("a number without a unit must stand alone");

        if (overflow || whole > limit / unit->microseconds)
            throw tooLong();
        std::uint64_t value = whole * unit->microseconds;
        // The fraction's digits, one at a time, each a tenth of the last.
        // Every part must come to whole milliseconds: a digit below a
        // microsecond (".577us") is refused as one below a millisecond
        // ("0.5ms") is, never dropped or rounded.
        std::uint64_t scale = unit->microseconds;
        bool finer = false;
        for (char digit : fraction) {
            scale /= 10;
            value += static_cast<std::uint64_t>(digit - '0') * scale;
            finer = finer || (scale == 0 && digit != '0');
        }
        if (finer || value % US_MS != 0)
            throw invalid("finer than a millisecond (every part of a duration is a whole number of milliseconds)");
        if (value > limit - total)
            throw tooLong();
        total += value;
        skipSpace();
    }
    return Duration(static_cast<Duration::rep>(total / US_MS));
}

std::string Format_Duration(Duration duration)
{
    const Duration::rep ms = duration.count();
    constexpr Duration::rep SECOND = 1000, MINUTE = 60 * SECOND, HOUR = 60 * MINUTE;
    if (ms != 0 && ms % HOUR == 0)
        return std::to_string(ms / HOUR) + "h";
    if (ms != 0 && ms % MINUTE == 0)
        return std::to_string(ms / MINUTE) + "min";
    if (ms % SECOND == 0)
        return std::to_string(ms / SECOND) + "s";
    return std::to_string(ms) + "ms";
}

int Parse_Count(std::string_view text, std::string_view what)
{
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number < 1)
        throw InvalidValue("invalid " + std::string(what) + " '" + std::string(text) +
                           "': expected a whole number from 1 to " + std::to_string(std::numeric_limits<int>::max()));
    return number;
}

namespace {

// "-i, --interval <D>" for an option; "    --json" when it has no short name.
std::string Option_Names(const CLI::Option &option)
{
    std::string names;
    for (const std::string &name : option.get_snames())
        names += (names.empty() ? "-" : ", -") + name;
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
    return text.empty() ? "" : "\n" + text + (text.back() == '\n' ? "" : "\n");
}

std::string Make_Help(const CLI::App &app, const HelpText &text)
{
    std::ostringstream out;
    out << "Usage: " << text.usage << "\n\n" << Wrapped(text.description, 79) << Paragraphs(text.details);

    // The command's own options first, help and version last.
    std::vector<std::pair<std::string, std::string>> rows, common;
    for (const CLI::Option *option : app.get_options()) {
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
    return static_cast<bool>(std::cout.flush());
}

namespace {

bool Is_Option_Word(std::string_view word) { return word.size() > 1 && word.front() == '-' && word != "--"; }

CLI::App *Find_Subcommand(CLI::App &app, const std::string &name)
{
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
    app.allow_extras();
    for (CLI::App *command : app.get_subcommands({}))
        Allow_Extras(*command);
}

std::string Lower_First(std::string message)
{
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
    std::vector<std::string> args(argv + 1, argv + argc);
    args = Place_Separator(app, std::move(args));
    std::vector<const char *> words = {argv[0]};
    for (const std::string &arg : args)
        words.push_back(arg.c_str());
    Allow_Extras(app);
    try {
        app.parse(static_cast<int>(words.size()), words.data());
        const std::vector<Extra> extras = Extras(app, args);
        if (!extras.empty()) {
            const auto option = std::find_if(extras.begin(), extras.end(), [](const Extra &e) { return e.option; });
            const Extra &first = option != extras.end() ? *option : extras.front();
            const std::string where = first.command.empty() ? "" : first.command + ": ";
            if (first.option)
                throw UsageError(where + "unknown option '" + first.word + "'");
            if (first.takesCommands)
                throw UsageError(where + "unknown command '" + first.word + "'");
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
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        candidates.push_back(signal);
    for (int signal : candidates) {
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
            action.sa_handler == SIG_DFL)
            signals.push_back(signal);
    }
    return signals;
}

StopSignals::StopSignals(const std::vector<int> &signals)
{
    sigemptyset(&set_);
    for (int signal : signals)
        sigaddset(&set_, signal);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
}

StopSignals::~StopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int StopSignals::Sleep_Until(std::chrono::steady_clock::time_point deadline) const
{
    using namespace std::chrono;
    for (;;) {
        const auto left = std::max(deadline - steady_clock::now(), steady_clock::duration::zero());
        const auto whole = duration_cast<seconds>(left);
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(whole.count());
        timeout.tv_nsec = static_cast<long>(duration_cast<nanoseconds>(left - whole).count());
        const int signal = sigtimedwait(&set_, nullptr, &timeout);
        if (signal > 0)
            return signal;
        if (left == steady_clock::duration::zero() && errno == EAGAIN)
            return 0;
        // EAGAIN: the time is up (checked again above); EINTR: another
        // signal's handler ran; both go round once more.
    }
}

void StopSignals::Die_By(int signal)
{
    std::fflush(stdout);
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    std::_Exit(128 + signal);
}

std::chrono::steady_clock::time_point Next_Poll(std::chrono::steady_clock::time_point last, Duration interval)
{
    const auto next = last + interval;
    const auto now = std::chrono::steady_clock::now();
    return next > now ? next : now + interval;
}

} // namespace kestrun::core
