/*
 * Turns command-line text into values, builds help and messages, and waits for stop signals. The
 * parsers throw a UsageError that quotes the text as given. Set_Help leaves a formatter in the
 * CLI11 app that calls Make_Help when help is shown. StopSignals keeps SIGINT and SIGTERM blocked
 * while it lives, so that they stay pending until Sleep_Until picks one up; Die_By can then end
 * the process by that signal.
 */
#include "tools-common.h"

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

namespace kestrun::tools {

void Print_Error(std::string_view prog, std::string_view message)
{
    std::cerr << prog << ": " << message << '\n';
}

void Print_Usage_Error(std::string_view prog, std::string_view message)
{
    Print_Error(prog, message);
    std::cerr << "try '" << prog << " --help'\n";
}

std::string To_Lower(std::string_view text)
{
    std::string lower(text);
    // tolower is undefined for negative values other than EOF, and a plain char may be negative
    // for bytes above 127; hence the unsigned char.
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
    // Only the text is lowered, so an entry of `words` with a capital could never match.
    for (const Word &word : words)
        if (lower == word.text)
            return word.value;
    std::ostringstream message;
    message << "invalid " << what << " '" << text << "': expected " << Word_List(words);
    throw UsageError(message.str());
}

namespace {

struct Unit {
    std::string_view name;
    Duration::rep milliseconds;
};

// A bare number has the empty unit and counts as seconds. The names must be lower-case, as the
// unit is lowered before it is looked up.
constexpr Unit DURATION_UNITS[] = {
    {"", 1000},  {"ms", 1}, {"s", 1000}, {"sec", 1000}, {"min", 60 * 1000}, {"h", 60 * 60 * 1000},
    {"hour", 60 * 60 * 1000},
};

} // namespace

Duration Parse_Duration(std::string_view text, std::string_view what)
{
    const auto invalid = [&](std::string_view why) {
        std::ostringstream message;
        message << "invalid " << what << " '" << text << "': " << why;
        return UsageError(message.str());
    };

    // An unsigned from_chars takes neither a sign nor a leading blank, so "-5s" and " 5s" stop at
    // the first character. In "5min" it reads 5 and leaves "min".
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (end == text.data())
        throw invalid("expected a whole number with a unit (500ms, 30s, 5min, 1h)");
    // "10 sec", "1 hour": the way the control panel's lists write them.
    std::string_view rest(end, static_cast<std::size_t>(text.data() + text.size() - end));
    // One blank is dropped, and only before something: "10 " keeps its blank and is refused as an
    // unknown unit.
    if (rest.size() > 1 && rest.front() == ' ')
        rest.remove_prefix(1);
    const std::string unit = To_Lower(rest);
    const Unit *found = nullptr;
    for (const Unit &candidate : DURATION_UNITS)
        if (unit == candidate.name)
            found = &candidate;
    if (found == nullptr)
        throw invalid("unknown unit '" + unit + "' (use ms, s, min or h)");

    // Compared by division, so that the product below cannot overflow: 5min is 5 * 60000 = 300000
    // ms. A number too large for 64 bits leaves `number` at 0, which is why `error` is tested as
    // well.
    const auto limit = static_cast<std::uint64_t>(MAX_DURATION.count());
    const auto scale = static_cast<std::uint64_t>(found->milliseconds);
    if (error == std::errc::result_out_of_range || number > limit / scale)
        throw invalid("too long (at most " + Format_Duration(MAX_DURATION) + ")");
    return Duration(static_cast<Duration::rep>(number * scale));
}

// The largest unit that divides evenly is used, so nothing is rounded: 5400000 ms is "90min" and
// 1500 ms is "1500ms". Zero divides evenly by them all; the tests on it make it "0s".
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
    // The whole text must be the number: "5x" stops short and is refused, as are "0", "-3" and a
    // value that does not fit an int.
    if (error != std::errc() || end != text.data() + text.size() || number < 1)
        throw UsageError("invalid " + std::string(what) + " '" + std::string(text) + "': expected a whole number from 1 to " +
                         std::to_string(std::numeric_limits<int>::max()));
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
        // A word longer than `width` is not split but gets a line to itself. With width 10, "aaaa"
        // and "bbbbb" share a line (4 + 1 + 5), and a further word starts the next.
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
        // An empty group is how CLI11 marks an option as hidden.
        if (!option->nonpositional() || option->get_group().empty())
            continue;
        const bool isCommon = option->check_lname("help") || option->check_lname("version");
        (isCommon ? common : rows).emplace_back(Option_Names(*option), option->get_description());
    }
    rows.insert(rows.end(), common.begin(), common.end());
    // The longest name sets the column and gets two blanks after it; as `width` is the maximum,
    // the subtraction below cannot wrap around.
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
    // The options are read when help is shown, so those added after this call appear too.
    app.formatter_fn([text = std::move(text)](const CLI::App *shown, std::string, CLI::AppFormatMode) {
        return Make_Help(*shown, text);
    });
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
    // "%.3s" takes the sign and hours, `zone + 3` the minutes: "+0530" becomes "+05:30".
    std::snprintf(text, sizeof text, "%s.%03d%.3s:%.2s", date, static_cast<int>(millis < 0 ? millis + 1000 : millis), zone,
                  zone + 3);
    return text;
}

StopSignals::StopSignals()
{
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // Blocks for the calling thread; threads it starts later inherit the mask. One started earlier
    // could still receive the signal itself.
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
}

StopSignals::~StopSignals()
{
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int StopSignals::Sleep_Until(std::chrono::steady_clock::time_point deadline) const
{
    using namespace std::chrono;
    for (;;) {
        // Worked out anew each round, so that interruptions do not lengthen the wait. A deadline
        // already past gives 0 without a look at pending signals.
        const auto left = deadline - steady_clock::now();
        if (left <= steady_clock::duration::zero())
            return 0;
        const auto whole = duration_cast<seconds>(left);
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(whole.count());
        timeout.tv_nsec = static_cast<long>(duration_cast<nanoseconds>(left - whole).count());
        const int signal = sigtimedwait(&set_, nullptr, &timeout);
        if (signal > 0)
            return signal;
        // EAGAIN: the time is up (checked again above); EINTR: another
        // signal's handler ran; both go round once more.
    }
}

void StopSignals::Die_By(int signal)
{
    // Death by a signal skips the flushing that a normal exit does, so it comes first.
    std::fflush(stdout);
    // raise ends the process only with the default action in place and the signal unblocked, and
    // the constructor blocked it. The parent then sees a death by signal; _Exit is the fallback,
    // 143 for SIGTERM (128 + 15).
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    std::_Exit(128 + signal);
}

} // namespace kestrun::tools
