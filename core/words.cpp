#include "words.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <sstream>

namespace kestrun::core {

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

} // namespace kestrun::core
