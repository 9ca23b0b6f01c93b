// What every program's logic shares, on Linux and Windows alike: the errors
// a refused input raises, words looked up in a table, durations and counts.
// Free of any platform header; the command-line tools' part is cli.h.
#pragma once

#include <chrono>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrun::core {

// Something given was refused before anything was done with it.
struct InvalidInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A bad command line, found before the board is touched.
struct UsageError : InvalidInput {
    using InvalidInput::InvalidInput;
};

// A value that is not one of those an item, a duration or a count takes,
// wherever it came from: a command line, a script, an MQTT payload.
struct InvalidValue : InvalidInput {
    using InvalidInput::InvalidInput;
};

// The board could not be reached, or a read or write failed.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string To_Lower(std::string_view text);

// One word, looked up case-insensitively in a table of accepted words;
// anything else is an InvalidValue that lists the words.
struct Word {
    std::string_view text;
    int value;
};
int Parse_Word(std::string_view text, std::initializer_list<Word> words, std::string_view what);

// A duration as systemd.time(7) writes one: numbers with units, fractions
// and several parts added up ("500ms", "1.5s", "1m", "1min 30s", "2h30min");
// a bare number counts seconds. The control panel's labels ("10 sec",
// "18 hour") are read too. Durations longer than MAX_DURATION are refused, so
// that deadlines never overflow; so is every part that is not a whole number
// of milliseconds ("0.5ms", ".577us", "1.0005s"), never rounded to one.
using Duration = std::chrono::milliseconds;
inline constexpr Duration MAX_DURATION = std::chrono::hours(24 * 365);
Duration Parse_Duration(std::string_view text, std::string_view what);
std::string Format_Duration(Duration duration);

// A positive whole number that fits an int.
int Parse_Count(std::string_view text, std::string_view what);

} // namespace kestrun::core
